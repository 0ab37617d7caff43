#!/usr/bin/env python3
"""Helper of run.sh (the download from the reference server into a folder, agent against curl).

    helper.py inputs STUDIES COUNT FRAMES WORK   folder of COUNT multi-frame CT images (prints it)
    helper.py blocks STATE CODE                  the block URLs of a download, one a line
    helper.py same SOURCE OUTPUT                 exit 0 when OUTPUT holds SOURCE's files byte for byte
    helper.py table RESULTS                      the table of medians from run.sh's result lines
"""

import collections
import hashlib
import json
import os
import shutil
import statistics
import struct
import subprocess
import sys
import urllib.parse

SLICE_BYTES = 512 * 512 * 2  # one 512x512 16-bit slice of bench_studies


def pixel_data_at(image):
    """Offset of the Pixel Data element (7FE0,0010), the last one bench_studies writes."""
    at = image.rfind(b"\xe0\x7f\x10\x00OW")
    if at < 0 or len(image) - at - 12 != SLICE_BYTES:
        raise SystemExit("helper: no 512x512 pixel data at the end of a bench_studies image")
    return at


def stack(slices, target):
    """One CT image of len(slices) frames: the first slice's elements with Number of Frames
    inserted before Rows (the elements stay in tag order), and every slice's pixels."""
    with open(slices[0], "rb") as handle:
        first = handle.read()
    head = first[:pixel_data_at(first)]
    rows = head.find(b"\x28\x00\x10\x00US")
    if rows < 0:
        raise SystemExit("helper: no Rows element in %s" % slices[0])
    count = str(len(slices)).encode()
    count += b" " * (len(count) % 2)
    frames = b"\x28\x00\x08\x00IS" + struct.pack("<H", len(count)) + count
    pixels = []
    for path in slices:
        with open(path, "rb") as handle:
            image = handle.read()
        pixels.append(image[pixel_data_at(image) + 12:])
    body = b"".join(pixels)
    with open(target + ".part", "wb") as out:
        out.write(head[:rows] + frames + head[rows:])
        out.write(b"\xe0\x7f\x10\x00OW\x00\x00" + struct.pack("<I", len(body)))
        out.write(body)
    os.replace(target + ".part", target)


def make_inputs(studies, count, frames, work):
    """COUNT images of FRAMES CT slices each (of bench_studies' slices), kept in WORK/inputs for
    the next run; prints the folder of the images, which holds nothing else."""
    inputs = os.path.join(work, "inputs")
    folder = os.path.join(inputs, "ct-%dx%d" % (count, frames))
    stamp = folder + ".made"
    if os.path.exists(stamp) and os.path.isdir(folder):
        print(folder)
        return
    wanted_mb = -(-count * frames * (SLICE_BYTES + 1000) // 1000000)
    slices_folder = os.path.join(inputs, "ct-slices-%d" % wanted_mb)
    subprocess.run([studies, "inputs", "ct", str(wanted_mb), slices_folder], check=True)
    slices = sorted(os.path.join(slices_folder, name) for name in os.listdir(slices_folder)
                    if name.endswith(".dcm"))
    if len(slices) < count * frames:
        raise SystemExit("helper: bench_studies made %d slices, %d needed" % (len(slices), count * frames))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for n in range(count):
        stack(slices[n * frames:(n + 1) * frames], os.path.join(folder, "img-%04d.dcm" % n))
    with open(stamp, "w") as handle:
        handle.write("%d %d\n" % (count, frames))
    shutil.rmtree(slices_folder)  # the next run needs only the stacked images
    print(folder)


def block_urls(state, code):
    with open(os.path.join(state, "server.json")) as handle:
        url = json.load(handle)["url"].rstrip("/")
    with open(os.path.join(state, "downloads", code, "download.json")) as handle:
        record = json.load(handle)
    for block in record["blocks"]:
        print("%s/dl/%s/%d" % (url, urllib.parse.quote(code), block["number"]))


def tree(folder):
    """{relative path: SHA-256} of every file below a folder."""
    found = {}
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            digest = hashlib.sha256()
            with open(path, "rb") as handle:
                for piece in iter(lambda: handle.read(1 << 20), b""):
                    digest.update(piece)
            found[os.path.relpath(path, folder)] = digest.hexdigest()
    return found


def same(source, output):
    offered, received = tree(source), tree(output)
    if offered == received:
        print("byte for byte: %d of %d files identical, same names" % (len(received), len(offered)))
        return 0
    missing = sorted(set(offered) - set(received))
    extra = sorted(set(received) - set(offered))
    differ = sorted(name for name in set(offered) & set(received) if offered[name] != received[name])
    print("DIFFERS: %d missing (%s), %d extra (%s), %d with other contents (%s)" % (
        len(missing), " ".join(missing[:3]), len(extra), " ".join(extra[:3]), len(differ), " ".join(differ[:3])))
    return 1


def table(results):
    """Result lines "BUILD RUN agent|curl SECONDS" in the order the builds were given."""
    times = collections.OrderedDict()
    with open(results) as handle:
        for line in handle:
            build, _, who, seconds = line.split()
            times.setdefault(build, {"agent": [], "curl": []})[who].append(float(seconds))
    head = ("build", "agent s", "curl s", "agent/curl", "best", "runs (agent/curl s)")
    rows = []
    for build, both in times.items():
        agent, curl = statistics.median(both["agent"]), statistics.median(both["curl"])
        # The ratio of the fastest runs as well: on a shared machine the medians of a few runs
        # carry the other programs' bursts.
        best = min(both["curl"]) / min(both["agent"])
        rows.append((build, "%.2f" % agent, "%.2f" % curl, "%.2f" % (curl / agent), "%.2f" % best,
                     " ".join("%.2f/%.2f" % pair for pair in zip(both["agent"], both["curl"]))))
    widths = [max(len(row[i]) for row in rows + [head]) for i in range(len(head))]
    for row in [head] + rows:
        print("  ".join(text.ljust(widths[i]) for i, text in enumerate(row)).rstrip())


def main(argv):
    if len(argv) == 6 and argv[1] == "inputs":
        make_inputs(argv[2], int(argv[3]), int(argv[4]), argv[5])
        return 0
    if len(argv) == 4 and argv[1] == "blocks":
        block_urls(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "same":
        return same(argv[2], argv[3])
    if len(argv) == 3 and argv[1] == "table":
        table(argv[2])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
