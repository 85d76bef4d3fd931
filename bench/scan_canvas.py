#!/usr/bin/python3
"""Chooses glintbox-scan's canvas: faces found again at each --max-side.

Run by hand after building (not part of the test suite; about 2 minutes):

    /usr/bin/python3 bench/scan_canvas.py [--sides 640,960,1280,0] [--rounds 3]

The photos: the large shared ones (group_large.jpg 1986x1545, a crowd;
group_1920x1280.jpg, a posed group) and the nine labelled Pascal photos
enlarged to about 4000x3000 (a phone photo's size). The reference: the faces
glintbox finds at full size (--max-side 0) with a score of at least 0.7. At
each --max-side, a reference face is found again when a face of that scan
overlaps it by 0.5 or more (one-to-one, best overlap first); faces are small
below 3% of the photo's longer side. False positives: faces that overlap no
face found at full size (any score) by 0.3 and hold no hand label. The hand
labels of the Pascal photos are counted too. photos/s: the whole scan as a
user runs it (program and glintbox start-up included), median of the rounds;
the sides take turns within each round.
"""
import argparse
import os
import statistics
from collections import defaultdict

import scan_common as sc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sides", default="640,960,1280,0")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--model", default=sc.DEFAULT_MODEL)
    parser.add_argument("--glintbox", default=sc.DEFAULT_GLINTBOX)
    parser.add_argument("--work", default=os.path.join(sc.ROOT, "build", "bench", "work", "scan"))
    args = parser.parse_args()
    sides = [int(s) for s in args.sides.split(",")]
    os.makedirs(args.work, exist_ok=True)

    labels = sc.enlarged_pascal(args.work)
    groups = [os.path.join(sc.SHARED, "images", name)
              for name in ("group_large.jpg", "group_1920x1280.jpg")]
    paths = groups + sorted(labels)
    out = os.path.join(args.work, "canvas.jsonl")

    _, reference = sc.run_scan(paths, 0, args.model, args.glintbox, out)
    results, rates = {}, defaultdict(list)
    for round_index in range(args.rounds):
        order = sides[round_index % len(sides):] + sides[:round_index % len(sides)]
        for side in order:
            seconds, records = sc.run_scan(paths, side, args.model, args.glintbox, out)
            results.setdefault(side, records)
            rates[side].append(len(paths) / seconds)

    print("{} photos: {}; reference: {} faces of score >= {} found at full size\n".format(
        len(paths), ", ".join(os.path.basename(p) for p in groups) + " and 9 Pascal photos "
        "enlarged to 4000 px", sum(f["score"] >= sc.REFERENCE_SCORE
                                   for r in reference.values() for f in r["faces"]),
        sc.REFERENCE_SCORE))
    print("| --max-side | found again, faces >= 3% | found again, faces < 3% | "
          "false positives | hand labels found (Pascal) | photos/s |")
    print("|---|---|---|---|---|---|")
    for side in sides:
        total = defaultdict(int)
        for path in paths:
            counts = sc.compare(reference[path], results[side][path], labels.get(path))
            for key, value in counts.items():
                total[key] += value
        print("| {} | {} | {} | {} | {} | {:.2f} |".format(
            side if side else "0 (full size)",
            sc.percent(total["large_found"], total["large"]),
            sc.percent(total["small_found"], total["small"]),
            total["false_positives"],
            sc.percent(total["labels_found"], total["labels"]),
            statistics.median(rates[side])))
    print("\nper photo, reference faces found again (large / small):")
    for path in paths:
        row = []
        for side in sides:
            c = sc.compare(reference[path], results[side][path], labels.get(path))
            row.append("{}: {}/{} {}/{}".format(side, c["large_found"], c["large"],
                                                c["small_found"], c["small"]))
        print("  {:24s} {}".format(os.path.basename(path), "  ".join(row)))


if __name__ == "__main__":
    main()
