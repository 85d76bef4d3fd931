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
import os
import sys
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "examples"))
import source_tree  # noqa: E402  (examples/: the package, the build and the shared folder)
import glintbox  # noqa: E402  (put on the path by source_tree)
from photo_labels import match_labels, pascal_labels  # noqa: E402  (beside this file)

PHOTOS = ["messi5.jpg", "group_1920x1280.jpg", "group_large.jpg", "no_faces_dogs.jpg"]
NMS_PHOTOS = ["group_large.jpg", "group_1920x1280.jpg", "pascal/2007_007763.jpg"]


def matched(labels, faces):
    """How many faces find a label (tools/photo_labels.py: the rule the tests use)."""
    return len(match_labels(labels, faces)[1])


def faces_in(program, model, path, score=None, nms=None):
    """[(x, y, w, h, score)] in pixels for every frame of the photo or video, together."""
    width, height, frames = glintbox.ffmpeg_frames(path)
    with glintbox.Detector(model, width, height, program=program,
                           score=None if score is None else float(score),
                           nms=None if nms is None else float(nms)) as detector:
        return [(f.x * width, f.y * height, f.w * width, f.h * height, f.score)
                for result in detector.stream(frames) for f in result.faces]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--glintbox", default=source_tree.DEFAULT_GLINTBOX)
    parser.add_argument("--model", default=source_tree.DEFAULT_MODEL)
    parser.add_argument("--scores", default="0.5,0.6,0.7,0.8")
    parser.add_argument("--nms", default="0.1,0.3,0.5,0.7,0.9")
    args = parser.parse_args()
    scores = args.scores.split(",")
    nms_values = args.nms.split(",")
    missing = source_tree.shared_missing_line(
        os.path.join(source_tree.SHARED, "images", "pascal", "faces.txt"))
    if missing:
        sys.exit("score_table: " + missing)

    labels = pascal_labels(source_tree.SHARED)
    photos = [(name, os.path.join(source_tree.SHARED, "images", name), None) for name in PHOTOS]
    photos += [("pascal/" + name, os.path.join(source_tree.SHARED, "images", "pascal", name),
                labels[name]) for name in sorted(labels)]
    video = ("video/face_480x272.gif, 35 frames",
             os.path.join(source_tree.SHARED, "video", "face_480x272.gif"))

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
        path = os.path.join(source_tree.SHARED, "images", name)
        print("| {} | {} |".format(name, " | ".join(
            str(len(faces_in(args.glintbox, args.model, path, nms=n))) for n in nms_values)))


if __name__ == "__main__":
    main()
