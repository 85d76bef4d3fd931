"""How well a scan finds the labelled faces of a WIDER FACE style set
(faces.json: {"images": [{"image", "width", "height", "faces": [{"box": [x, y,
w, h] in pixels, "invalid", ...}]}]}), as the benchmarks measure it:

- average precision per event (the folder below images/): the detections of
  all its photos sorted by score; a detection matches the labelled face it
  overlaps most, at IoU >= 0.5; one whose best match is an invalid face is
  dropped; a further detection of a face already matched is false; AP is the
  area under the precision envelope (all points);
- the share of the valid faces found (matched at the scan's threshold) by
  their height: under 16, 16-32, 32-64, 64 px and more.
"""
import json
import os
from collections import defaultdict

HEIGHTS = ((0, 16), (16, 32), (32, 64), (64, float("inf")))
HEIGHT_NAMES = ("<16", "16-32", "32-64", "64+")
MATCH_IOU = 0.5


def load(folder):
    with open(os.path.join(folder, "faces.json"), encoding="utf-8") as f:
        return json.load(f)["images"]


def event_of(entry):
    return entry["image"].split("/")[1]


def iou(a, b):
    width = max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    height = max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = width * height
    union = a[2] * a[3] + b[2] * b[3] - inter
    return inter / union if union > 0 else 0.0


def bucket(height):
    return next(k for k, (low, high) in enumerate(HEIGHTS) if low <= height < high)


def evaluate(entries, detections):
    """detections: {image (as in faces.json): [(x, y, w, h, score) in
    pixels]}. Returns {event: {"ap": float, "found": [(found, faces) per
    height bucket]}}."""
    by_event = defaultdict(list)
    for entry in entries:
        by_event[event_of(entry)].append(entry)
    results = {}
    for event, photos in sorted(by_event.items()):
        scored = sorted(((d[4], entry["image"], d) for entry in photos
                         for d in detections.get(entry["image"], [])), key=lambda t: -t[0])
        labels = {entry["image"]: entry["faces"] for entry in photos}
        matched = {image: [False] * len(faces) for image, faces in labels.items()}
        positives = sum(1 for faces in labels.values() for f in faces if not f["invalid"])
        hits = []
        found = [0] * len(HEIGHTS)
        for _, image, detection in scored:
            best, index = 0.0, -1
            for k, face in enumerate(labels[image]):
                overlap = iou(detection, face["box"])
                if overlap > best:
                    best, index = overlap, k
            if best < MATCH_IOU:
                hits.append(0)
            elif labels[image][index]["invalid"]:
                continue
            elif matched[image][index]:
                hits.append(0)
            else:
                matched[image][index] = True
                hits.append(1)
                found[bucket(labels[image][index]["box"][3])] += 1
        precisions, recalls, true = [], [], 0
        for k, hit in enumerate(hits, 1):
            true += hit
            precisions.append(true / k)
            recalls.append(true / positives if positives else 0.0)
        for k in range(len(precisions) - 2, -1, -1):
            precisions[k] = max(precisions[k], precisions[k + 1])
        ap, previous = 0.0, 0.0
        for precision, recall in zip(precisions, recalls):
            ap += precision * (recall - previous)
            previous = recall
        totals = [0] * len(HEIGHTS)
        for faces in labels.values():
            for face in faces:
                if not face["invalid"]:
                    totals[bucket(face["box"][3])] += 1
        results[event] = {"ap": ap, "found": list(zip(found, totals))}
    return results


def detections_of_lines(lines, folder):
    """{image: [(x, y, w, h, score) in pixels]} from a scan's lines (dicts)
    of the photos below folder."""
    found = {}
    for record in lines:
        if "faces" not in record:
            continue
        image = os.path.relpath(record["path"], folder)
        width, height = record["width"], record["height"]
        found[image] = [(f["x"] * width, f["y"] * height, f["w"] * width, f["h"] * height,
                         f["score"]) for f in record["faces"]]
    return found
