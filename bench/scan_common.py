"""What the scan benchmarks share: making the large photos, running
glintbox-scan, and matching its faces against a reference."""
import json
import os
import subprocess
import sys
import time
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SHARED = os.environ.get("GLINTBOX_SHARED_DIR", os.path.join(ROOT, "..", "shared"))
SCAN = os.path.join(ROOT, "scan", "glintbox-scan")
DEFAULT_MODEL = os.path.join(SHARED, "models", "face_detection_yunet_2026may.onnx")
DEFAULT_GLINTBOX = os.path.join(ROOT, "build", "src", "glintbox")
PYTHON = "/usr/bin/python3"

# A reference face is one glintbox finds at full size with at least this score,
REFERENCE_SCORE = 0.7
# and it is found again by a box overlapping it at least this much.
FOUND_IOU = 0.5
# Faces below this share of the photo's longer side count as small.
SMALL_FACE = 0.03
# A hand label is found by the rule the tests use (tools/photo_labels.py).
sys.path.insert(0, os.path.join(ROOT, "tools"))
import photo_labels  # noqa: E402

from PIL import Image  # noqa: E402


def pascal_labels():
    """{image name: [(left, top, width, height) in pixels]}."""
    return photo_labels.pascal_labels(SHARED)


def enlarged_pascal(work, long_side=4000):
    """The labelled Pascal photos enlarged to long_side (about 4000x3000, a
    phone photo's size), as JPEGs in work/; returns {path: [label boxes as
    fractions]} (the labels scale with the photo, so fractions do not change)."""
    folder = os.path.join(work, "pascal_{}".format(long_side))
    os.makedirs(folder, exist_ok=True)
    labelled = {}
    for name, boxes in sorted(pascal_labels().items()):
        source = os.path.join(SHARED, "images", "pascal", name)
        path = os.path.join(folder, name)
        with Image.open(source) as image:
            width, height = image.size
            if not os.path.exists(path):
                scale = long_side / max(width, height)
                image.convert("RGB").resize(
                    (round(width * scale), round(height * scale)), Image.Resampling.LANCZOS
                ).save(path, quality=92)
        labelled[path] = [(x / width, y / height, w / width, h / height) for x, y, w, h in boxes]
    return labelled


def enlarged(source, work, long_side=4000):
    """One photo enlarged to long_side as a JPEG in work/ (a 12-megapixel phone photo)."""
    path = os.path.join(work, "{}_{}.jpg".format(os.path.splitext(os.path.basename(source))[0],
                                                 long_side))
    if not os.path.exists(path):
        with Image.open(source) as image:
            scale = long_side / max(image.size)
            image.convert("RGB").resize((round(image.size[0] * scale),
                                         round(image.size[1] * scale)),
                                        Image.Resampling.LANCZOS).save(path, quality=92)
    return path


def run_scan(paths, max_side, model, glintbox, out, program=SCAN):
    """Runs glintbox-scan (or another version of it, program) once into a
    fresh out file: (seconds, {path: record})."""
    if os.path.exists(out):
        os.remove(out)
    start = time.perf_counter()
    subprocess.run([PYTHON, program, "--quiet", "--max-side", str(max_side), "--model", model,
                    "--glintbox", glintbox, "--out", out, *paths], check=True)
    seconds = time.perf_counter() - start
    records = {}
    with open(out) as f:
        for line in f:
            record = json.loads(line)
            if "error" in record:
                raise RuntimeError("{}: {}".format(record["path"], record["error"]))
            records[record["path"]] = record
    return seconds, records


iou = photo_labels.iou
box = photo_labels.face_box


# Wanted boxes matched one to one (best overlap first) by boxes for which
# accept(wanted box, box) holds: (indices matched, indices of the boxes used).
greedy_matches = photo_labels.match_labels


def found_by_overlap(w, b):
    return iou(w, b) >= FOUND_IOU


label_found = photo_labels.label_found_by


def compare(reference, scanned, labels=None):
    """Counts for one photo: reference faces (large, small) and how many of each
    are found again, false positives, and labelled faces found.

    A false positive is a scanned face that overlaps no face found at full size
    (any score) by 0.3 and holds no hand label's centre."""
    width, height = reference["width"], reference["height"]
    long_side = max(width, height)
    ref_faces = [box(f) for f in reference["faces"] if f["score"] >= REFERENCE_SCORE]
    faces = [box(f) for f in scanned["faces"]]
    matched, _ = greedy_matches(ref_faces, faces, found_by_overlap)
    counts = defaultdict(int)
    for i, (x, y, w, h) in enumerate(ref_faces):
        size = "small" if max(w * width, h * height) < SMALL_FACE * long_side else "large"
        counts[size] += 1
        counts[size + "_found"] += i in matched
    all_reference = [box(f) for f in reference["faces"]]
    for face in faces:
        near_full_size = any(iou(face, r) >= 0.3 for r in all_reference)
        near_label = any(label_found(label, face) for label in labels or [])
        counts["false_positives"] += not (near_full_size or near_label)
    if labels is not None:
        found, _ = greedy_matches(labels, faces, label_found)
        counts["labels"] += len(labels)
        counts["labels_found"] += len(found)
    return counts


def percent(part, whole):
    return "{:.1f}% ({}/{})".format(100 * part / whole, part, whole) if whole else "-"
