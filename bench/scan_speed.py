#!/usr/bin/python3
"""Scan benchmark: glintbox-scan against one glintbox per full-size photo.

Run by hand after building (not part of the test suite; about 5 minutes):

    /usr/bin/python3 bench/scan_speed.py [--copies 20] [--rounds 3] [--sides 640,960]

The photos: the 13 shared photos (548x342 to 1986x1545) linked --copies times
into a work folder, plus 4 photos of 4000x3000 (12 megapixels, a phone
photo's size) made by enlarging shared ones.

  per photo   one glintbox per photo: each photo decoded at full size
              (upright, with Pillow in this process) and sent to a glintbox
              started for that photo's size (glintbox.Detector).
  per photo, ffmpeg
              what the photo demo does, and a parent today: per photo,
              ffprobe for the size, ffmpeg to decode, one glintbox.
  scan S      glintbox-scan --max-side S over the whole set: one process, one
              glintbox, start-up included.
  scan S, other
              with --compare PROGRAM: another glintbox-scan (an earlier
              version, e.g. from a git worktree), for before and after figures
              taken in the same rounds.

The participants take turns within each round (the order rotates), so a busy
machine's load drifts out of the ratios; photos/s and ratios are medians over
the rounds. Then the faces: the per-photo way's faces of score >= 0.7 are the
reference, found again by a scan face overlapping them by 0.5, split at 3% of
the photo's longer side.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time
from collections import defaultdict

from PIL import Image, ImageOps

import scan_common as sc

sys.path.insert(0, os.path.join(sc.ROOT, "clients", "python"))
import glintbox  # noqa: E402
from glintbox.scan import photos  # noqa: E402

LARGE_SOURCES = ("group_1920x1280.jpg", "group_large.jpg", "messi5.jpg", "pascal/2008_007676.jpg")


def make_set(work, copies):
    """Paths of the benchmark photos (links to the shared ones, and the large ones)."""
    shared = []
    for folder, _, names in os.walk(os.path.join(sc.SHARED, "images")):
        shared += [os.path.join(folder, n) for n in names if n.endswith(".jpg")]
    shared.sort()
    paths = []
    for copy in range(copies):
        folder = os.path.join(work, "speed", "copy_{:03d}".format(copy))
        os.makedirs(folder, exist_ok=True)
        for source in shared:
            link = os.path.join(folder, os.path.basename(source))
            if not os.path.islink(link):
                os.symlink(source, link)
            paths.append(link)
    large = os.path.join(work, "speed", "12mp")
    os.makedirs(large, exist_ok=True)
    for name in LARGE_SOURCES:
        path = os.path.join(large, os.path.basename(name))
        if not os.path.exists(path):
            with Image.open(os.path.join(sc.SHARED, "images", name)) as image:
                ImageOps.fit(image.convert("RGB"), (4000, 3000), Image.Resampling.LANCZOS
                             ).save(path, quality=92)
        paths.append(path)
    return paths


def per_photo(paths, model, program):
    """One glintbox per full-size photo: (seconds, {path: record})."""
    records = {}
    start = time.perf_counter()
    for path in paths:
        photo = photos.decode_upright(path, 0)
        width, height = photo.image.size
        frame = photos.bgr_frame(photo.image, width, height)
        with glintbox.Detector(model, width, height, program=program) as detector:
            faces = detector.detect(frame)
        records[path] = {"width": width, "height": height, "faces": [
            {"x": f.x, "y": f.y, "w": f.w, "h": f.h, "score": f.score} for f in faces]}
    return time.perf_counter() - start, records


def per_photo_ffmpeg(paths, model, program):
    """The photo demo's way, photo by photo: (seconds, {path: record})."""
    records = {}
    start = time.perf_counter()
    for path in paths:
        width, height = glintbox.media_size(path)
        frame = subprocess.run(["ffmpeg", "-loglevel", "error", "-i", path, "-f", "rawvideo",
                                "-pix_fmt", "bgr24", "-"], check=True, capture_output=True).stdout
        run = subprocess.run([program, "--model", model, "--width", str(width), "--height",
                              str(height)], input=frame, check=True, capture_output=True)
        records[path] = {"width": width, "height": height,
                         "faces": json.loads(run.stdout)["faces"]}
    return time.perf_counter() - start, records


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--copies", type=int, default=20)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--sides", default="640,960")
    parser.add_argument("--compare", metavar="PROGRAM",
                        help="another glintbox-scan to run beside this one at each side")
    parser.add_argument("--model", default=sc.DEFAULT_MODEL)
    parser.add_argument("--glintbox", default=sc.DEFAULT_GLINTBOX)
    parser.add_argument("--work", default=os.path.join(sc.ROOT, "build", "bench", "work", "scan"))
    args = parser.parse_args()
    sides = [int(s) for s in args.sides.split(",")]
    paths = make_set(args.work, args.copies)
    out = os.path.join(args.work, "speed.jsonl")

    names = ["per photo", "per photo, ffmpeg"] + ["scan {}".format(s) for s in sides]
    if args.compare:
        names += ["scan {}, other".format(s) for s in sides]
    rates, ratios, faces = defaultdict(list), defaultdict(list), {}
    for round_index in range(args.rounds):
        shift = round_index % len(names)
        seconds = {}
        for name in names[shift:] + names[:shift]:
            if name == "per photo":
                seconds[name], records = per_photo(paths, args.model, args.glintbox)
            elif name == "per photo, ffmpeg":
                seconds[name], records = per_photo_ffmpeg(paths, args.model, args.glintbox)
            else:
                program = args.compare if name.endswith(", other") else sc.SCAN
                seconds[name], records = sc.run_scan(paths, int(name.split()[1].rstrip(",")),
                                                     args.model, args.glintbox, out, program)
            faces.setdefault(name, records)
            rates[name].append(len(paths) / seconds[name])
        for name in names[2:]:
            ratios[name].append(seconds["per photo"] / seconds[name])
            ratios[name + " (ffmpeg)"].append(seconds["per photo, ffmpeg"] / seconds[name])
        print("round {}: {}".format(round_index + 1, ", ".join(
            "{} {:.1f} photos/s".format(n, len(paths) / seconds[n]) for n in names)),
            file=sys.stderr)

    print("{} photos ({} shared photos x {}, and {} of 4000x3000), {} rounds\n".format(
        len(paths), (len(paths) - len(LARGE_SOURCES)) // args.copies, args.copies,
        len(LARGE_SOURCES), args.rounds))
    print("| way | photos/s (median) | against per photo, Pillow / ffmpeg (median of rounds) | "
          "reference faces >= 3% found again | < 3% |")
    print("|---|---|---|---|---|")
    for name in names:
        total = defaultdict(int)
        if name != "per photo":
            for path in paths:
                for key, value in sc.compare(faces["per photo"][path], faces[name][path]).items():
                    total[key] += value
        print("| {} | {:.1f} | {} | {} | {} |".format(
            name, statistics.median(rates[name]),
            "{:.1f}x / {:.1f}x".format(statistics.median(ratios[name]),
                                       statistics.median(ratios[name + " (ffmpeg)"]))
            if name in ratios else "",
            sc.percent(total["large_found"], total["large"]) if total else "(reference)",
            sc.percent(total["small_found"], total["small"]) if total else ""))
    for name in names[2:]:
        print("per-round ratios, {}: {}".format(name, ", ".join(
            "{:.1f} / {:.1f}".format(a, b)
            for a, b in zip(ratios[name], ratios[name + " (ffmpeg)"]))))
    for side in sides if args.compare else []:
        this, other = "scan {}".format(side), "scan {}, other".format(side)
        paired = [a / b for a, b in zip(rates[this], rates[other])]
        print("scan {} against the other: {:.3f}x (median of rounds; rounds {})".format(
            side, statistics.median(paired), ", ".join("{:.3f}".format(r) for r in paired)))


if __name__ == "__main__":
    main()
