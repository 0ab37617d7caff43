"""The finder's time beside a header check of the same files, and the image searches' growth with a
series (see run-speed.sh)."""
import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from run import host_search, install, make_files


def timed(run):
    """Runs `run()`; its wall-clock seconds, the processor seconds of the processes it waited for,
    and what it returned."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    result = run()
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
    return wall, cpu, result


def header_check(folder):
    """`find | xargs dcmftest` over the folder: the number of files it judged DICOM."""
    output = subprocess.run("find %s -type f -print0 | xargs -0 dcmftest" % folder, shell=True,
                            capture_output=True, text=True).stdout
    return sum(1 for line in output.splitlines() if line.startswith("yes:"))


def finder(build, env, folder):
    """One scan of the agent's finder (finder_bench): the images it listed."""
    output = subprocess.run([os.path.join(build, "bench/finder/finder_bench"), folder], env=env, check=True,
                            capture_output=True, text=True).stdout
    # Its own line, after whatever the finder logs (the files left out are "not DICOM images").
    summary = [line.split() for line in output.splitlines() if line.startswith("images ")][-1]
    return int(summary[1])


def control(build, work, env, folder):
    """One search of the control in halvyn-host: the studies it listed."""
    return host_search(build, work, env, folder)[1]


def prepare(builds, work):
    """Each build's label, folder and environment (a registry and temporary folder of its own)."""
    prepared = []
    for number, spec in enumerate(builds):
        label, _, path = spec.rpartition("=")
        own = os.path.join(work, "build%d" % number)
        os.makedirs(own)
        prepared.append((label or os.path.basename(os.path.abspath(path)), os.path.abspath(path), own,
                         install(os.path.abspath(path), own)))
    return prepared


def compare_with_header_check(prepared, work, images, studies, others, runs):
    folder = os.path.join(work, "mixed")
    make_files(folder, images, per_study=images // studies, per_series=20, others=others)
    print("%d files: %d DICOM images in %d studies, %d other files; median of %d runs" %
          (images + others, images, studies, others, runs))
    print("%-28s %8s %8s %10s %10s %8s" % ("", "wall s", "cpu s", "wall/peer", "cpu/peer", "found"))
    header_check(folder)  # the folder's metadata and files in the page cache for every contender
    contenders = [("dcmftest (find | xargs)", lambda: header_check(folder))]
    for label, build, _, env in prepared:
        contenders.append(("finder " + label, lambda b=build, e=env: finder(b, e, folder)))
    samples = {name: [] for name, _ in contenders}
    for _ in range(runs):
        for name, run in contenders:  # interleaved, so a busy minute weighs on all alike
            samples[name].append(timed(run))
    peer_wall = statistics.median(s[0] for s in samples[contenders[0][0]])
    peer_cpu = statistics.median(s[1] for s in samples[contenders[0][0]])
    for name, _ in contenders:
        wall = statistics.median(s[0] for s in samples[name])
        cpu = statistics.median(s[1] for s in samples[name])
        print("%-28s %8.2f %8.2f %10.2f %10.2f %8d" % (name, wall, cpu, wall / peer_wall, cpu / max(peer_cpu, 1e-3),
                                                       samples[name][-1][2]), flush=True)
    shutil.rmtree(folder)


def growth_with_series(prepared, work, size, runs):
    print("\none series of %d and of %d images: processor seconds, median of %d runs" % (size, 2 * size, runs))
    print("%-28s %10s %10s %8s" % ("", "%d" % size, "%d" % (2 * size), "ratio"))
    folders = {}
    for count in (size, 2 * size):
        folders[count] = os.path.join(work, "series-%d" % count)
        make_files(folders[count], count, per_study=count, per_series=count)
    rows = []
    for label, build, own, env in prepared:
        rows.append(("finder " + label, lambda f, b=build, e=env: finder(b, e, f)))
        rows.append(("control " + label, lambda f, b=build, o=own, e=env: control(b, o, e, f)))
    for name, run in rows:
        cpu = {}
        for count, folder in folders.items():
            cpu[count] = statistics.median(timed(lambda: run(folder))[1] for _ in range(runs))
        print("%-28s %10.2f %10.2f %8.2f" % (name, cpu[size], cpu[2 * size], cpu[2 * size] / max(cpu[size], 1e-3)),
              flush=True)
    for folder in folders.values():
        shutil.rmtree(folder)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("builds", nargs="+", help="[LABEL=]BUILD, one or more (say before=... after=...)")
    parser.add_argument("--images", type=int, default=20000)
    parser.add_argument("--studies", type=int, default=200)
    parser.add_argument("--others", type=int, default=30000)
    parser.add_argument("--series", type=int, default=16000, help="the smaller series (0: none)")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not shutil.which("dcmftest"):
        sys.exit("dcmftest (DCMTK) is needed as the peer")
    work = tempfile.mkdtemp(prefix="perovex-bench-finder-speed-")
    try:
        prepared = prepare(args.builds, work)
        compare_with_header_check(prepared, work, args.images, args.studies, args.others, args.runs)
        if args.series:
            growth_with_series(prepared, work, args.series, args.runs)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
