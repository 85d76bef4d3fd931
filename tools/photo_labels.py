"""The hand-labelled shared photos, and how a box is matched with a label:
the one rule the tests, the benchmarks and the score table use alike.

The labels (images/pascal/faces.txt) run roughly eyebrows to mouth, tighter
than the model's boxes, and a few background faces are unlabelled; so a box
finds a label when it holds the label's centre and overlaps it by at least
MIN_LABEL_IOU. Boxes are (x, y, w, h) tuples, in pixels or in fractions alike.
"""
import os
from collections import defaultdict

MIN_LABEL_IOU = 0.25


def pascal_labels(shared):
    """{photo name: [(x, y, w, h) in pixels]} from images/pascal/faces.txt."""
    labels = defaultdict(list)
    with open(os.path.join(shared, "images", "pascal", "faces.txt")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                name, *box = line.split()
                labels[name].append(tuple(int(v) for v in box))
    return dict(labels)


def iou(a, b):
    """Intersection over union of two (x, y, w, h) boxes."""
    ax, ay, aw, ah = a
    bx, by, bw, bh = b
    iw = max(0.0, min(ax + aw, bx + bw) - max(ax, bx))
    ih = max(0.0, min(ay + ah, by + bh) - max(ay, by))
    inter = iw * ih
    union = aw * ah + bw * bh - inter
    return inter / union if union > 0 else 0.0


def face_box(face):
    """A face of a result line as an (x, y, w, h) box."""
    return (face["x"], face["y"], face["w"], face["h"])


def label_found_by(label, box):
    cx, cy = label[0] + label[2] / 2, label[1] + label[3] / 2
    inside = box[0] <= cx <= box[0] + box[2] and box[1] <= cy <= box[1] + box[3]
    return inside and iou(label, box) >= MIN_LABEL_IOU


def match_labels(labels, boxes, accept=label_found_by):
    """Labels and boxes matched one to one, best overlap first, among the
    pairs accept(label, box) takes: (indices of the labels found, indices of
    the boxes that found them). Any wanted boxes will do for labels."""
    pairs = sorted(((iou(l, b), li, bi) for li, l in enumerate(labels)
                    for bi, b in enumerate(boxes) if accept(l, b)), reverse=True)
    found, used = set(), set()
    for _, li, bi in pairs:
        if li not in found and bi not in used:
            found.add(li)
            used.add(bi)
    return found, used
