#!/usr/bin/python3
"""How --score and --nms change what glintbox reports on the shared photos.

usage: score_table.py [--glintbox BIN] [--model M] [--scores 0.5,0.6,0.7,0.8]
                      [--nms 0.1,0.3,0.5,0.7,0.9]

Runs glintbox once per photo and threshold (the default model unless --model)
and prints Markdown tables: faces reported per photo at each --score (for the
labelled PASCAL photos how many of them match a labelled face and how many do
not; for the shared video, boxes over its 35 frames, which show one face
each), every box scoring below the highest threshold, and faces reported on
three photos at each --nms. Build first (bash scripts/build.sh).
"""
import argparse
import json
import os
import subprocess
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import python_client as gb  # noqa: E402  (examples/ is not a package)

PHOTOS = ["messi5.jpg", "group_1920x1280.jpg", "group_large.jpg", "no_faces_dogs.jpg"]
NMS_PHOTOS = ["group_large.jpg", "group_1920x1280.jpg", "pascal/2007_007763.jpg"]
# A detection matches a labelled face when it contains the label's centre and
# overlaps it this much (the labels run eyebrows to mouth, tighter than the
# model's boxes; tests/process/test_detection.py uses the same rule).
MIN_LABEL_IOU = 0.25


def iou(a, b):
    ix = max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    iy = max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = ix * iy
    union = a[2] * a[3] + b[2] * b[3] - inter
    return inter / union if union > 0 else 0.0


def matched(labels, faces):
    """How many faces match a label, one to one, best overlap first."""
    pairs = sorted(((iou(l, f), li, fi) for li, l in enumerate(labels)
                    for fi, f in enumerate(faces)
                    if f[0] <= l[0] + l[2] / 2 <= f[0] + f[2]
                    and f[1] <= l[1] + l[3] / 2 <= f[1] + f[3]), reverse=True)
    used_labels, used_faces = set(), set()
    for ratio, li, fi in pairs:
        if ratio >= MIN_LABEL_IOU and li not in used_labels and fi not in used_faces:
            used_labels.add(li)
            used_faces.add(fi)
    return len(used_faces)


def pascal_labels(shared):
    """{photo name: [(x, y, w, h) in pixels]} from images/pascal/faces.txt."""
    labels = defaultdict(list)
    with open(os.path.join(shared, "images", "pascal", "faces.txt")) as f:
        for line in f:
            if line.strip() and not line.startswith("#"):
                name, *box = line.split()
                labels[name].append(tuple(int(v) for v in box))
    return labels


def faces_in(glintbox, model, path, score=None, nms=None):
    """[(x, y, w, h, score)] in pixels for every frame of the photo or video, together."""
    width, height, frames = gb.ffmpeg_frames(path)
    return [(f["x"] * width, f["y"] * height, f["w"] * width, f["h"] * height, f["score"])
            for result in gb.detect(frames, width, height, model, glintbox, score, nms)
            for f in result["faces"]]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--glintbox", default=gb.DEFAULT_GLINTBOX)
    parser.add_argument("--model", default=gb.DEFAULT_MODEL)
    parser.add_argument("--scores", default="0.5,0.6,0.7,0.8")
    parser.add_argument("--nms", default="0.1,0.3,0.5,0.7,0.9")
    args = parser.parse_args()
    scores = args.scores.split(",")
    nms_values = args.nms.split(",")
    missing = gb.shared_missing_line(os.path.join(gb.SHARED, "images", "pascal", "faces.txt"))
    if missing:
        sys.exit("score_table: " + missing)

    labels = pascal_labels(gb.SHARED)
    photos = [(name, os.path.join(gb.SHARED, "images", name), None) for name in PHOTOS]
    photos += [("pascal/" + name, os.path.join(gb.SHARED, "images", "pascal", name), labels[name])
               for name in sorted(labels)]
    video = ("video/face_480x272.gif, 35 frames",
             os.path.join(gb.SHARED, "video", "face_480x272.gif"))

    print("Faces reported at each --score (--nms 0.3); for the PASCAL photos "
          "\"matched / not matching a labelled face\":\n")
    print("| Photo | labelled | " + " | ".join("--score " + s for s in scores) + " |")
    print("|---" * (len(scores) + 2) + "|")
    totals = defaultdict(lambda: [0, 0])
    low = []
    for name, path, photo_labels in photos:
        cells = []
        for score in scores:
            faces = faces_in(args.glintbox, args.model, path, score=score)
            if photo_labels is None:
                cells.append(str(len(faces)))
            else:
                hits = matched(photo_labels, [f[:4] for f in faces])
                cells.append("{} / {}".format(hits, len(faces) - hits))
                totals[score][0] += hits
                totals[score][1] += len(faces) - hits
            if score == scores[0]:
                low += [(name, f[4]) for f in faces if f[4] < float(scores[-1])]
        print("| {} | {} | {} |".format(name, len(photo_labels) if photo_labels else "",
                                        " | ".join(cells)))
    print("| PASCAL, all {} photos | {} | {} |".format(
        len(labels), sum(len(v) for v in labels.values()),
        " | ".join("{} / {}".format(*totals[s]) for s in scores)))
    cells = []
    for score in scores:
        faces = faces_in(args.glintbox, args.model, video[1], score=score)
        cells.append(str(len(faces)))
        if score == scores[0]:
            low += [(video[0], f[4]) for f in faces if f[4] < float(scores[-1])]
    print("| {} | 35 | {} |".format(video[0], " | ".join(cells)))

    print("\nBoxes scoring below {} (at --score {}):\n".format(scores[-1], scores[0]))
    for name, score in sorted(low, key=lambda item: -item[1]):
        print("- {}: {:.2f}".format(name, score))

    print("\nFaces reported at each --nms (--score 0.6):\n")
    print("| Photo | " + " | ".join("--nms " + n for n in nms_values) + " |")
    print("|---" * (len(nms_values) + 1) + "|")
    for name in NMS_PHOTOS:
        path = os.path.join(gb.SHARED, "images", name)
        print("| {} | {} |".format(name, " | ".join(
            str(len(faces_in(args.glintbox, args.model, path, nms=n))) for n in nms_values)))


if __name__ == "__main__":
    main()
