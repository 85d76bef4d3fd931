"""Real photos through the real default model.

The photos are decoded at their own size with ffmpeg (BGR bytes, as the
model expects). The expectations are loose and come from the labels in
images/pascal/faces.txt or from looking at the photos, never from a pasted
result line: the labels run eyebrows to mouth, tighter than the model's boxes.
"""
import unittest

import harness
import media

# A labelled face is found when a detected box contains the label's centre and
# overlaps it at least 0.25 (tools/photo_labels.py; the matches seen run from
# 0.49 to 0.84).
# Some background faces are not labelled (a face printed on a clock in
# 2008_004176.jpg is found); allow this many unlabelled detections per photo.
MAX_UNLABELLED = 1


def detect(width, height, frame, *extra):
    """Runs one frame through the default model; returns its faces."""
    result = harness.run(harness.model_args(harness.real_model(), width, height, *extra), frame)
    return harness.answered(result)[0]["faces"]


class DetectionCase(unittest.TestCase):
    def assert_well_formed(self, faces, nms=0.3):
        """Properties every answer has: the cap, the order, boxes on the frame, no overlaps."""
        self.assertLessEqual(len(faces), 32)
        scores = [f["score"] for f in faces]
        self.assertEqual(scores, sorted(scores, reverse=True), "scores must not increase")
        for f in faces:
            self.assertTrue(0 < f["score"] <= 1, f)
            self.assertGreater(f["w"], 0, f)
            self.assertGreater(f["h"], 0, f)
            for lo, size in ((f["x"], f["w"]), (f["y"], f["h"])):
                self.assertGreaterEqual(lo, -0.05, f)
                self.assertLessEqual(lo + size, 1.05, f)
        # After suppression no two written boxes overlap beyond the threshold
        # (a little slack for the four printed decimals).
        for i, a in enumerate(faces):
            for b in faces[i + 1:]:
                self.assertLessEqual(harness.iou(harness.face_box(a), harness.face_box(b)),
                                     nms + 0.01, (a, b))


class PascalTest(DetectionCase):
    def test_labelled_faces_are_found(self):
        labels = harness.pascal_labels()
        self.assertEqual(sum(len(v) for v in labels.values()), 43)
        for name, boxes in sorted(labels.items()):
            with self.subTest(name):
                w, h, frame = media.decode_image(harness.shared_path("images", "pascal", name))
                faces = detect(w, h, frame)
                self.assert_well_formed(faces)
                fractions = [(x / w, y / h, bw / w, bh / h) for x, y, bw, bh in boxes]
                missed, extra = harness.match_labels(fractions, faces)
                self.assertEqual(missed, [], f"labelled faces not found; faces: {faces}")
                self.assertLessEqual(len(extra), MAX_UNLABELLED, f"unlabelled detections: {extra}")

    def test_mosaic_of_all_labelled_photos_hits_the_cap(self):
        # The nine photos in a 3x3 mosaic of 500x500 cells hold 43 labelled faces,
        # more than the 32 a line can carry: exactly 32 are written, the best first,
        # and each is one of the labelled faces.
        labels = harness.pascal_labels()
        cell, side = 500, 1500
        frame = bytearray(side * side * 3)
        boxes = []
        for k, name in enumerate(sorted(labels)):
            w, h, data = media.decode_image(harness.shared_path("images", "pascal", name))
            self.assertTrue(w <= cell and h <= cell, name)
            ox, oy = (k % 3) * cell, (k // 3) * cell
            for y in range(h):
                p = ((oy + y) * side + ox) * 3
                frame[p:p + w * 3] = data[y * w * 3:(y + 1) * w * 3]
            boxes += [((x + ox) / side, (y + oy) / side, bw / side, bh / side)
                      for x, y, bw, bh in labels[name]]
        faces = detect(side, side, bytes(frame))
        self.assertEqual(len(faces), 32)
        self.assert_well_formed(faces)
        _, extra = harness.match_labels(boxes, faces)
        self.assertLessEqual(len(extra), MAX_UNLABELLED, f"unlabelled detections: {extra}")


class PhotoTest(DetectionCase):
    def test_dogs_are_not_confident_faces(self):
        # At the default threshold 0.6 the model reports two dog faces (scores about
        # 0.77 and 0.65; checked against an independent evaluation of the model),
        # far below the 0.86 and more of every labelled human face above.
        w, h, frame = media.photo("no_faces_dogs.jpg")
        faces = detect(w, h, frame)
        self.assert_well_formed(faces)
        self.assertLessEqual(len(faces), 2, faces)
        self.assertEqual(detect(w, h, frame, "--score", "0.85"), [])

    def test_crowd(self):
        # A collage of about 24 clearly visible faces: far more than a few found,
        # never more than 32, best first, no overlaps left.
        w, h, frame = media.photo("group_large.jpg")
        faces = detect(w, h, frame)
        self.assert_well_formed(faces)
        self.assertGreaterEqual(len(faces), 20)
        # A low threshold adds weaker faces after the same strong ones (at 0.3 about 241
        # anchors pass, still under the 256-candidate capacity, so none is lost).
        low = detect(w, h, frame, "--score", "0.3")
        self.assert_well_formed(low)
        self.assertGreaterEqual(len(low), len(faces))
        self.assertEqual(low[:len(faces)], faces)

    def test_messi(self):
        w, h, frame = media.photo("messi5.jpg")
        faces = detect(w, h, frame)
        self.assertGreaterEqual(len(faces), 1)
        self.assert_well_formed(faces)

    def test_posed_group(self):
        # Three people; their face centres, read off the photo by eye (fractions).
        centres = [(0.27, 0.37), (0.48, 0.41), (0.82, 0.25)]
        w, h, frame = media.photo("group_1920x1280.jpg")
        faces = detect(w, h, frame)
        self.assert_well_formed(faces)
        self.assertEqual(len(faces), 3, faces)
        for cx, cy in centres:
            inside = [f for f in faces if f["x"] <= cx <= f["x"] + f["w"]
                      and f["y"] <= cy <= f["y"] + f["h"]]
            self.assertEqual(len(inside), 1, (cx, cy, faces))


class VideoTest(DetectionCase):
    def test_video_frames(self):
        # 35 frames of one man partly hidden by smoke, streamed in one run.
        w, h, data = media.decode_frames(harness.shared_path("video", "face_480x272.gif"))
        frame_bytes = w * h * 3
        count = len(data) // frame_bytes
        self.assertEqual(count, 35)
        result = harness.run(harness.model_args(harness.real_model(), w, h), data, chunk=65536)
        lines = harness.answered(result, count)
        with_face = 0
        for line in lines:
            self.assert_well_formed(line["faces"])
            if line["faces"]:
                best = line["faces"][0]
                cx, cy = best["x"] + best["w"] / 2, best["y"] + best["h"] / 2
                if 0.2 < cx < 0.8 and 0.1 < cy < 0.7:  # the face sits in the middle
                    with_face += 1
        self.assertGreaterEqual(with_face, 32)
        # A frame gets the same answer alone as inside the stream: nothing of one
        # frame carries over to the next.
        for n in (0, 17, 34):
            with self.subTest(frame=n):
                alone = detect(w, h, data[n * frame_bytes:(n + 1) * frame_bytes])
                self.assertEqual(alone, lines[n]["faces"])


if __name__ == "__main__":
    unittest.main()
