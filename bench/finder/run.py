"""Measures the control's peak memory over searches of growing numbers of DICOM files (see run.sh)."""
import argparse
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile

CT_IMAGE = "1.2.840.10008.5.1.4.1.1.2"


def element(group, number, vr, value):
    if isinstance(value, str):
        value = value.encode()
    if len(value) % 2:
        value += b"\0" if vr == b"UI" else b" "
    if vr in (b"OB", b"OW"):
        return struct.pack("<HH", group, number) + vr + b"\0\0" + struct.pack("<I", len(value)) + value
    return struct.pack("<HH", group, number) + vr + struct.pack("<H", len(value)) + value


def new_uid():
    return "2.25.%d" % random.getrandbits(120)


def make_files(folder, count, per_study=100, per_series=20, others=0):
    """`count` CT images of 16 by 16 pixels, explicit little endian, in folders of `per_study` (one
    study, series of `per_series`), and `others` files that are not DICOM spread over the same folders."""
    folders = max(1, -(-count // per_study))
    for index in range(count):
        if index % per_study == 0:
            study, patient = new_uid(), index // per_study
        if index % per_series == 0:
            series = new_uid()
        sop = new_uid()
        header = (element(2, 1, b"OB", b"\0\1") + element(2, 2, b"UI", CT_IMAGE) + element(2, 3, b"UI", sop)
                  + element(2, 0x10, b"UI", "1.2.840.10008.1.2.1") + element(2, 0x12, b"UI", "1.2.3.4.5"))
        meta = b"\0" * 128 + b"DICM" + element(2, 0, b"UL", struct.pack("<I", len(header))) + header
        short = lambda value: struct.pack("<H", value)
        data = (element(8, 0x16, b"UI", CT_IMAGE) + element(8, 0x18, b"UI", sop) + element(8, 0x20, b"DA", "20240101")
                + element(8, 0x30, b"TM", "101010") + element(8, 0x60, b"CS", "CT")
                + element(8, 0x1030, b"LO", "Study %d" % patient) + element(0x10, 0x10, b"PN", "Test^P%d" % patient)
                + element(0x10, 0x20, b"LO", "PID%d" % patient) + element(0x20, 0xD, b"UI", study)
                + element(0x20, 0xE, b"UI", series) + element(0x20, 0x11, b"IS", str(index // per_series))
                + element(0x20, 0x13, b"IS", str(index % per_series + 1)) + element(0x28, 2, b"US", short(1))
                + element(0x28, 4, b"CS", "MONOCHROME2") + element(0x28, 0x10, b"US", short(16))
                + element(0x28, 0x11, b"US", short(16)) + element(0x28, 0x100, b"US", short(16))
                + element(0x28, 0x101, b"US", short(16)) + element(0x28, 0x102, b"US", short(15))
                + element(0x28, 0x103, b"US", short(0)) + element(0x7FE0, 0x10, b"OW", b"\0" * 512))
        study_folder = os.path.join(folder, "s%04d" % (index // per_study))
        os.makedirs(study_folder, exist_ok=True)
        with open(os.path.join(study_folder, "IM%06d.dcm" % index), "wb") as out:
            out.write(meta + data)
    # Reports, pictures and notes beside the images, of a few KB each.
    kinds = [(".txt", b"Report of the examination.\n"), (".jpg", b"\xff\xd8\xff\xe0\0\x10JFIF\0"),
             (".xml", b"<?xml version='1.0'?><study/>\n"), (".bin", bytes(range(256)))]
    for index in range(others):
        suffix, head = kinds[index % len(kinds)]
        other_folder = os.path.join(folder, "s%04d" % (index % folders))
        os.makedirs(other_folder, exist_ok=True)
        with open(os.path.join(other_folder, "other%06d%s" % (index, suffix)), "wb") as out:
            out.write(head + os.urandom(1024 + index % 3072))


def install(build, work):
    """The control registered in a registry of its own under `work`; the environment to run it in."""
    env = dict(os.environ, PEROVEX_REGISTRY_DIR=os.path.join(work, "registry"), TMPDIR=os.path.join(work, "tmp"))
    for name in ("lib", "registry", "tmp"):
        os.makedirs(os.path.join(work, name), mode=0o700)
    with open(os.path.join(work, "registry", "HKLM.reg"), "w") as out:
        out.write('[Software\\Perovex\\Zantro]\n"RemoteHost"="transfer.example.org"\n')
    library = os.path.join(work, "lib", "libPerovex.Halvyn.so")
    shutil.copy(os.path.join(build, "control/halvyn/libPerovex.Halvyn.so"), library)
    subprocess.run([os.path.join(build, "control/host/halvyn-regsvr"), library], env=env, check=True,
                   stdout=subprocess.DEVNULL)
    with open(os.path.join(work, "page.txt"), "w") as out:
        out.write("SessionDataX=transfer.example.org|443|me@example.org|CODE|SelectAndSend\n"
                  "SessionDataZ=|SE.VID|\nProcessID=42\n")
    return env


def host_search(build, work, env, folder):
    """Runs one search of `folder` in the host; its resource usage and the studies listed."""
    script = os.path.join(work, "search.txt")
    with open(script, "w") as out:
        out.write("pick %s\nclick 1025\nlist\nclose\n" % folder)
    host = subprocess.Popen([os.path.join(build, "control/host/halvyn-host"), "--params",
                             os.path.join(work, "page.txt"), "--script", script, "--timeout", "600"],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    output = host.stdout.read()
    _, status, usage = os.wait4(host.pid, 0)
    host.returncode = os.waitstatus_to_exitcode(status)
    if host.returncode != 0:
        sys.exit("halvyn-host ended with %d" % host.returncode)
    studies = sum(1 for line in output.splitlines() if line.strip().startswith("row "))
    return usage, studies


def search(build, work, env, folder):
    """Runs one search of `folder` in the host; its peak resident size in KB and the studies listed."""
    usage, studies = host_search(build, work, env, folder)
    return usage.ru_maxrss, studies


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("counts", nargs="*", type=int, default=[0, 1000, 5000, 20000])
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="perovex-bench-finder-")
    try:
        env = install(os.path.abspath(args.build), work)
        print("%8s %8s %12s %16s" % ("files", "studies", "peak KB", "bytes/file"))
        previous = None
        for count in sorted(set(args.counts)):
            folder = os.path.join(work, "files-%d" % count)
            os.makedirs(folder)
            make_files(folder, count)
            peak, studies = search(os.path.abspath(args.build), work, env, folder)
            growth = ""
            if previous and count > previous[0]:
                growth = "%.0f" % ((peak - previous[1]) * 1024 / (count - previous[0]))
            print("%8d %8d %12d %16s" % (count, studies, peak, growth), flush=True)
            previous = (count, peak)
            shutil.rmtree(folder)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
