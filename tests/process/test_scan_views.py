"""glintbox-scan's efforts: more than one view of a photo, merged. The
expected faces come from the hand labels of the Pascal photos, put together
as a class photo taken from a distance (faces too small for one view of the
whole), never from the scan's own lines; the effort a line records and what
a rerun at another effort scans again; a photo with thousands of faces
(through the stand-in program, which answers as many faces as it is told)."""
import json
import os
import subprocess
import sys
import unittest

from PIL import Image

import harness
from harness import match_labels, pascal_labels
from test_scan import (BIN, IMAGES, ORIENTATION, SCAN, TIMEOUT, fresh_dir, numpy, parse_output,
                       read_output, scan, stored_for_orientation)

sys.path.insert(0, harness.repo_path("clients", "python"))
import glintbox  # noqa: E402

STAND_IN = harness.repo_path("tests", "stand_in", "glintbox-stand-in")


def class_photo(scale):
    """The nine labelled Pascal photos in a 3 x 3 grid, scaled: (the photo,
    its 43 labelled faces as fractions of it)."""
    labels = pascal_labels()
    cell = 500
    photo = Image.new("RGB", (3 * cell, 3 * cell), (90, 90, 90))
    boxes = []
    for k, name in enumerate(sorted(labels)):
        left, top = (k % 3) * cell, (k // 3) * cell
        with Image.open(os.path.join(IMAGES, "pascal", name)) as image:
            photo.paste(image.convert("RGB"), (left, top))
        boxes += [((left + x) / photo.width, (top + y) / photo.height, w / photo.width,
                   h / photo.height) for x, y, w, h in labels[name]]
    size = (round(photo.width * scale), round(photo.height * scale))
    return photo.resize(size, Image.Resampling.LANCZOS), boxes


class EffortsTest(unittest.TestCase):
    def test_finer_views_find_the_faces_one_view_cannot(self):
        # 3000 x 3000 with faces of 74-218 px: the whole view shows them at
        # 16-47 px, and misses the smallest.
        folder = fresh_dir("class")
        photo, labels = class_photo(2.0)
        path = os.path.join(folder, "class.jpg")
        photo.save(path, quality=92)
        found = {}
        for effort in ("fast", "normal", "thorough"):
            with self.subTest(effort=effort):
                run = scan("--effort", effort, path)
                self.assertEqual((run.returncode, run.stderr), (0, b""))
                (record,) = parse_output(run.stdout)
                self.assertEqual(record.get("effort", "fast"), effort)
                missed, extra = match_labels(labels, record["faces"])
                found[effort] = len(labels) - len(missed)
                self.assertLessEqual(len(extra), 8, extra)  # a few background faces are unlabelled
        self.assertLess(found["fast"], found["normal"])
        self.assertGreaterEqual(found["normal"], len(labels) - 2)
        self.assertGreaterEqual(found["thorough"], found["normal"])
        # find_faces plans the same views and merges them the same way.
        faces = glintbox.find_faces(path, harness.real_model(), effort="normal", program=BIN)
        run = scan(path)
        (record,) = parse_output(run.stdout)
        self.assertEqual(len(faces), len(record["faces"]))
        for face, line in zip(faces, record["faces"]):
            self.assertAlmostEqual(face.x, line["x"], delta=1e-4)
            self.assertAlmostEqual(face.h, line["h"], delta=1e-4)
            self.assertEqual(face.score, line["score"])

    def test_no_face_gains_no_false_face_and_rotated_photos_map_back(self):
        folder = fresh_dir("rotated")
        run = scan(os.path.join(IMAGES, "no_faces_dogs.jpg"))
        (dogs,) = parse_output(run.stdout)
        self.assertLessEqual(len(dogs["faces"]), 1, dogs)  # the one it has always had
        photo, labels = class_photo(1.0)
        upright = numpy.asarray(photo)
        for orientation in (3, 6, 7):
            exif = Image.Exif()
            exif[ORIENTATION] = orientation
            stored_for_orientation(upright, orientation).save(
                os.path.join(folder, "o{}.jpg".format(orientation)), quality=95, exif=exif)
        run = scan("--effort", "thorough", folder)
        self.assertEqual(run.returncode, 0, run.stderr)
        for record in parse_output(run.stdout):
            with self.subTest(os.path.basename(record["path"])):
                self.assertEqual((record["width"], record["height"]), photo.size)
                missed, _ = match_labels(labels, record["faces"])
                self.assertLessEqual(len(missed), 2)

    def test_a_rerun_at_another_effort_says_what_it_scans_again(self):
        folder = fresh_dir("rerun")
        for name in ("messi5.jpg", "no_faces_dogs.jpg"):
            os.symlink(os.path.join(IMAGES, name), os.path.join(folder, name))
        out = os.path.join(fresh_dir("rerun_out"), "faces.jsonl")
        # (effort, what it says first, lines it adds)
        again = (b"glintbox-scan: 2 photos have lines made at another effort (2 at fast): "
                 b"scanning them again at normal (--effort fast keeps them)\n")
        steps = [("fast", b"", 2), ("normal", again, 2), ("normal", b"", 0), ("fast", None, 2)]
        lines = 0
        for effort, said, added in steps:
            with self.subTest(effort=effort):
                run = scan("--effort", effort, "--out", out, folder)
                self.assertEqual(run.returncode, 0, run.stderr)
                if said is not None:
                    self.assertEqual(run.stderr, said)
                records = read_output(out)
                self.assertEqual(len(records) - lines, added)
                new = records[lines:]
                lines = len(records)
                self.assertTrue(all(("effort" in r) == (effort != "fast") for r in new), new)
        refused = scan("--max-side", "0", "--effort", "normal", folder)
        self.assertEqual(refused.returncode, 1)
        self.assertRegex(refused.stderr, rb"^glintbox-scan: --max-side 0 scans each photo whole")

    def test_a_photo_with_thousands_of_faces_is_not_scanned_again(self):
        # A stand-in for glintbox that sees 1200 small faces in every frame:
        # the views of one photo give tens of thousands, a line of megabytes.
        grid = [[(k % 40) / 40 + 0.005, (k // 40) / 30 + 0.005, 0.012, 0.016, 0.9]
                for k in range(1200)]
        script = os.path.join(fresh_dir("crowd"), "script.json")
        with open(script, "w") as f:
            json.dump({"frames": [{"faces": grid}]}, f)
        out = os.path.join(os.path.dirname(script), "faces.jsonl")
        photo = os.path.join(IMAGES, "group_large.jpg")
        for _ in range(2):
            run = subprocess.run([SCAN, "--quiet", "--model", script, "--glintbox", STAND_IN,
                                  "--effort", "thorough", "--out", out, photo],
                                 capture_output=True, timeout=TIMEOUT)
            self.assertEqual((run.returncode, run.stderr), (0, b""))
        (record,) = read_output(out)  # the rerun found it done
        self.assertGreater(len(record["faces"]), 5000)
        self.assertGreater(os.path.getsize(out), 1 << 20)


load_tests = harness.load_tests  # scratch folders removed when all passed


if __name__ == "__main__":
    unittest.main()
