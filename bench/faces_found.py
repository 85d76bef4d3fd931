#!/usr/bin/python3
"""What glintbox-scan finds at each effort, and what it costs.

    /usr/bin/python3 bench/faces_found.py [--dev FOLDER] [--efforts fast,normal,thorough]
                                          [--rounds 3] [--json OUT]

Over the labelled set (default: the shared folder's faces-dev/, 200 WIDER
FACE photos; research use only), for each effort and each event (the folders
below images/): average precision and the share of the faces found by height
(tools/face_precision.py says how they are counted), frames per photo and
photos per second. Then the speed of normal against fast on the photos with
at most three labelled faces, the two taking turns for --rounds rounds
(median of the per-round ratios); and for one 12-megapixel JPEG (a shared
photo enlarged to 4000 x 3000), each effort's frames, time and peak memory
(the most the scan's whole process tree held at once, from a memory cgroup
of its own when one can be made, else the largest process's). Prints a
table; --json writes the figures. No figure is checked: this measures.
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

import scan_common
from scan_common import DEFAULT_GLINTBOX, DEFAULT_MODEL, PYTHON, SCAN, SHARED

sys.path.insert(0, os.path.join(scan_common.ROOT, "tools"))
import face_precision  # noqa: E402
from memory_cgroup import MemoryCgroup  # noqa: E402

# A glintbox that counts the lines it writes (the frames it answers) into a
# file: the real one run below it, its output passed through.
COUNTING = """import os, subprocess, sys
real = subprocess.Popen([os.environ["COUNTED_GLINTBOX"]] + sys.argv[1:], stdout=subprocess.PIPE)
lines = 0
for line in real.stdout:
    os.write(1, line)
    lines += 1
status = real.wait()
with open(os.environ["COUNTED_FRAMES"], "a") as f:
    f.write("%d\\n" % lines)
sys.exit(status)
"""


def scan(paths, effort, args, work, counted=False):
    """Runs glintbox-scan over paths at effort: (seconds, its lines, frames or None)."""
    out = os.path.join(work, "out.jsonl")
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ)
    glintbox = args.glintbox
    frames_file = os.path.join(work, "frames.txt")
    if counted:
        wrapper = os.path.join(work, "counting-glintbox")
        with open(wrapper, "w") as f:
            f.write("#!" + PYTHON + "\n" + COUNTING)
        os.chmod(wrapper, 0o755)
        env.update(COUNTED_GLINTBOX=glintbox, COUNTED_FRAMES=frames_file)
        if os.path.exists(frames_file):
            os.remove(frames_file)
        glintbox = wrapper
    start = time.perf_counter()
    subprocess.run([PYTHON, SCAN, "--quiet", "--effort", effort, "--model", args.model,
                    "--glintbox", glintbox, "--out", out, *paths], check=True, env=env)
    seconds = time.perf_counter() - start
    with open(out) as f:
        lines = [json.loads(line) for line in f]
    frames = None
    if counted:
        with open(frames_file) as f:
            frames = sum(int(line) for line in f)
    return seconds, lines, frames


def found_by_effort(args, work):
    entries = face_precision.load(args.dev)
    events = sorted({face_precision.event_of(e) for e in entries})
    table = {}
    for effort in args.efforts:
        for event in events:
            folder = os.path.join(args.dev, "images", event)
            seconds, lines, frames = scan([folder], effort, args, work, counted=True)
            result = face_precision.evaluate(
                [e for e in entries if face_precision.event_of(e) == event],
                face_precision.detections_of_lines(lines, args.dev))[event]
            table[(effort, event)] = dict(result, photos=len(lines), frames=frames,
                                          seconds=seconds)
            print("{:9} {:12} AP {:.3f}, {:.2f} frames per photo, {:.1f} photos/s".format(
                effort, event, result["ap"], frames / len(lines), len(lines) / seconds),
                flush=True)
    return table


def few_faces_speed(args, work):
    """Photos/s of normal and fast on the photos with at most three labelled
    faces, taking turns; the median of the per-round ratios."""
    folder = os.path.join(work, "few_faces")
    os.makedirs(folder, exist_ok=True)
    for entry in face_precision.load(args.dev):
        if sum(1 for face in entry["faces"] if not face["invalid"]) <= 3:
            link = os.path.join(folder, os.path.basename(entry["image"]))
            if not os.path.exists(link):
                os.symlink(os.path.join(args.dev, entry["image"]), link)
    photos = len(os.listdir(folder))
    rates = {"fast": [], "normal": []}
    for _ in range(args.rounds):
        for effort in ("fast", "normal"):
            seconds, _, _ = scan([folder], effort, args, work)
            rates[effort].append(photos / seconds)
    ratios = [n / f for n, f in zip(rates["normal"], rates["fast"])]
    return {"photos": photos, "fast": statistics.median(rates["fast"]),
            "normal": statistics.median(rates["normal"]), "ratio": statistics.median(ratios),
            "ratios": ratios}


def peak_of(command, env):
    """(seconds, peak bytes, how it was measured) of a command's whole run:
    the peak of a memory cgroup of its own when one can be made here, else
    the largest single process's."""
    try:
        cgroup = MemoryCgroup(64 << 30)
    except unittest.SkipTest:
        cgroup = None
    start = time.perf_counter()
    if cgroup is None:
        subprocess.run(command, check=True, env=env, stdout=subprocess.DEVNULL)
        return (time.perf_counter() - start,
                resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024, "largest process")
    try:
        subprocess.run(cgroup.prefix() + command, check=True, env=env, stdout=subprocess.DEVNULL)
        return time.perf_counter() - start, cgroup.peak(), "memory cgroup " + cgroup.version
    finally:
        cgroup.remove()


def twelve_megapixels(args, work):
    photo = scan_common.enlarged(os.path.join(SHARED, "images", "group_1920x1280.jpg"), work,
                                 4000)
    rows = {}
    for effort in args.efforts:
        _, _, frames = scan([photo], effort, args, work, counted=True)
        out = os.path.join(work, "one.jsonl")
        seconds, peak, how = peak_of([PYTHON, SCAN, "--quiet", "--effort", effort, "--model",
                                      args.model, "--glintbox", args.glintbox, photo],
                                     dict(os.environ))
        rows[effort] = {"frames": frames, "seconds": seconds, "peak": peak, "measured": how}
        print("12 MP JPEG, {:9}: {} frames, {:.2f} s, peak {} MiB ({})".format(
            effort, frames, seconds, (peak or 0) >> 20, how), flush=True)
        if os.path.exists(out):
            os.remove(out)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dev", default=os.path.join(SHARED, "faces-dev"),
                        help="the labelled set (default: the shared folder's faces-dev)")
    parser.add_argument("--efforts", default="fast,normal,thorough")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--model", default=DEFAULT_MODEL)
    parser.add_argument("--glintbox", default=DEFAULT_GLINTBOX)
    parser.add_argument("--json", help="write the figures here")
    args = parser.parse_args()
    args.efforts = args.efforts.split(",")
    with tempfile.TemporaryDirectory() as work:
        table = found_by_effort(args, work)
        speed = few_faces_speed(args, work)
        print("photos with at most three faces ({photos}): fast {fast:.1f}, normal {normal:.1f} "
              "photos/s, normal / fast {ratio:.2f} (rounds {rounds})".format(
                  rounds=", ".join("{:.2f}".format(r) for r in speed["ratios"]), **speed))
        large = twelve_megapixels(args, work)
    print()
    print("| effort | event | AP | found <16 | 16-32 | 32-64 | 64+ | frames per photo | "
          "photos/s |")
    print("|---|---|---|---|---|---|---|---|---|")
    for (effort, event), row in table.items():
        print("| {} | {} | {:.3f} | {} | {:.2f} | {:.1f} |".format(
            effort, event, row["ap"], " | ".join(
                "{:.1f}% ({}/{})".format(100 * f / t if t else 0, f, t) for f, t in row["found"]),
            row["frames"] / row["photos"], row["photos"] / row["seconds"]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"found": {"{} {}".format(*k): v for k, v in table.items()},
                       "few_faces_speed": speed, "twelve_megapixels": large}, f, indent=1)


if __name__ == "__main__":
    main()
