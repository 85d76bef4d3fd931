"""The views of a photo and their merge (glintbox.scan.views), with small
fixtures whose right answers follow from the geometry: a face in an overlap
counted once, a face cut by a tile's edge taken from the tile that holds it
whole, a face bigger than a tile from the whole view, and what each effort
plans for photos of every size."""
import argparse
import threading
import unittest

import glintbox
from glintbox.scan import finding, merging, photo_scan, views
from glintbox.scan.walk import Photo

C = 640


def face_at(view, box, score=0.9):
    """glintbox's Face for a box given in photo pixels, as seen in a view."""
    x, y, w, h = box
    k = view.scale
    return glintbox.Face((x * k - view.left) / C, (y * k - view.top) / C, w * k / C, h * k / C,
                         score, C, C)


def close(a, b, places=6):
    return all(abs(p - q) < 10 ** -places for p, q in zip(a, b))


class PlanTest(unittest.TestCase):
    def test_levels_follow_the_canvas_not_the_photo(self):
        # (photo size, probe tiles, fine tiles): a 48-megapixel photo gets the
        # tiles of a 1-megapixel one (4 x 3 at 2048 x 1536); a 1024 px photo is
        # enlarged 2x; a photo smaller than the canvas no more than 2x.
        rows = [((1024, 738), 4, 12), ((8000, 6000), 4, 12), ((6000, 8000), 4, 12),
                ((4000, 3000), 4, 12), ((3000, 3000), 4, 16), ((500, 375), 2, 4),
                ((8000, 500), 2, 4), ((320, 240), 1, 1)]
        for size, probe, fine in rows:
            with self.subTest(size=size):
                p = views.level_scale(*size, C, views.PROBE_FACTOR)
                f = views.level_scale(*size, C, views.FINE_FACTOR)
                self.assertEqual(0 if p is None else len(views.tiles(*size, C, p)), probe)
                self.assertEqual(len(views.tiles(*size, C, f)), fine)
                self.assertLessEqual(f, 2.0)  # never more than twice the photo's size
                _, planned = views.next_views("thorough", "whole", *size, C, [])
                self.assertEqual(len(planned), probe + fine)
                self.assertLess(1 + len(planned), views.MOST_FRAMES)

    def test_tiles_cover_the_photo_and_overlap_enough(self):
        for size in ((1024, 738), (4000, 3000), (640, 641), (2000, 100)):
            scale = views.level_scale(*size, C, views.FINE_FACTOR)
            tiles = views.tiles(*size, C, scale)
            width, height = tiles[0].scaled_width, tiles[0].scaled_height
            for x in list(range(0, width, 7)) + [width - 1]:
                for y in list(range(0, height, 7)) + [height - 1]:
                    self.assertTrue(any(t.left <= x < t.left + t.width
                                        and t.top <= y < t.top + t.height for t in tiles))
            lefts = sorted({t.left for t in tiles})
            for a, b in zip(lefts, lefts[1:]):  # neighbours share at least OVERLAP
                self.assertGreaterEqual(a + C - b, round(C * views.OVERLAP))
            self.assertTrue(all(t.width <= C and t.height <= C for t in tiles))

    def test_what_normal_decides_from_the_whole_view(self):
        size = (1024, 738)
        whole = views.whole_view(*size, C).scale
        big = (100, 100, 80 / whole, 80 / whole, 0.9)      # 80 px in the whole view
        small = (300, 300, 20 / whole, 20 / whole, 0.9)    # 20 px: too small to trust
        middle = (500, 400, 28 / whole, 28 / whole, 0.9)   # not small; its region is looked at
        rows = [
            ("fast", "whole", [small], "done", 0),
            ("normal", "whole", [big], "done", 0),              # a portrait: nothing more
            ("normal", "whole", [big, small], "fine", None),    # small faces: look around them
            ("normal", "whole", [middle] * 7, "done", 0),
            ("normal", "whole", [middle] * 8, "fine", None),    # a crowd
            ("normal", "whole", [big] * 8, "done", 0),          # a crowd of large faces: seen
            ("normal", "whole", [], "probe", 4),                # nothing seen: probe
            ("normal", "probe", [], "done", 0),                 # ... and nothing there either
            ("normal", "probe", [small], "fine", None),
            ("normal", "fine", [small], "done", 0),
        ]
        for effort, stage, boxes, want, count in rows:
            with self.subTest(effort=effort, stage=stage, faces=len(boxes)):
                got, planned = views.next_views(effort, stage, *size, C, boxes)
                self.assertEqual(got if planned else "done", want)
                if count is not None:
                    self.assertEqual(len(planned), count)
                if want == "fine":  # only tiles around the small faces
                    self.assertLess(len(planned), len(views.tiles(
                        *size, C, views.level_scale(*size, C, views.FINE_FACTOR))))
                    regions = views.regions_around(boxes, whole)
                    self.assertTrue(all(any(views._meets(t, r) for r in regions)
                                        for t in planned))


class MergeTest(unittest.TestCase):
    SIZE = (1024, 738)

    def setUp(self):
        scale = views.level_scale(*self.SIZE, C, views.FINE_FACTOR)
        self.tiles = views.tiles(*self.SIZE, C, scale)
        self.whole = views.whole_view(*self.SIZE, C)

    def test_a_face_in_an_overlap_is_counted_once(self):
        a, b = self.tiles[0], self.tiles[1]  # side by side, overlapping
        overlap_left = b.left / b.scale
        box = (overlap_left + 10, 100, 30, 30)  # inside both tiles
        found = (merging.boxes_in_view([face_at(a, box, 0.8)], a, C)
                 + merging.boxes_in_view([face_at(b, box, 0.9)], b, C))
        self.assertEqual(len(found), 2)
        (merged,) = merging.merge(found, 0.3)
        self.assertTrue(close(merged, box + (0.9,)))

    def test_a_face_cut_by_a_tiles_inner_edge_comes_from_the_tile_holding_it(self):
        a, b = self.tiles[0], self.tiles[1]
        edge = (a.left + a.width) / a.scale  # a's right edge, inside b
        cut = (edge - 20, 100, 20, 30)        # what a sees: up to its edge
        whole_face = (edge - 20, 100, 40, 30)  # what b sees
        self.assertEqual(merging.boxes_in_view([face_at(a, cut)], a, C), [])
        (kept,) = merging.boxes_in_view([face_at(b, whole_face)], b, C)
        self.assertTrue(close(kept, whole_face + (0.9,)))
        # The photo's own edges cut nothing: a face at the photo's left edge stays.
        at_edge = (0, 100, 20, 30)
        self.assertEqual(len(merging.boxes_in_view([face_at(a, at_edge)], a, C)), 1)

    def test_a_face_bigger_than_a_tile_comes_from_the_whole_view(self):
        face = (100, 50, 600, 600)  # 1200 px at the fine scale: no tile holds it
        parts = []
        for tile in self.tiles:
            left = max(face[0] * tile.scale, tile.left)
            right = min((face[0] + face[2]) * tile.scale, tile.left + tile.width)
            top = max(face[1] * tile.scale, tile.top)
            bottom = min((face[1] + face[3]) * tile.scale, tile.top + tile.height)
            if left < right and top < bottom:  # the part the tile sees
                part = (left / tile.scale, top / tile.scale, (right - left) / tile.scale,
                        (bottom - top) / tile.scale)
                parts += merging.boxes_in_view([face_at(tile, part, 0.95)], tile, C)
        self.assertEqual(parts, [])
        whole = merging.boxes_in_view([face_at(self.whole, face, 0.9)], self.whole, C)
        (merged,) = merging.merge(whole + parts, 0.3)
        self.assertTrue(close(merged, face + (0.9,), 4))

    def test_merge_keeps_the_best_and_glintbox_overlap_rule(self):
        boxes = [(0, 0, 10, 10, 0.8), (5, 0, 10, 10, 0.9), (30, 30, 10, 10, 0.7)]
        self.assertEqual(merging.merge(boxes, 0.3), [boxes[1], boxes[2]])  # 1/3 > 0.3
        self.assertEqual(merging.merge(boxes, 0.4), [boxes[1], boxes[0], boxes[2]])

    def test_the_stages_run_as_planned_and_a_view_that_fails_keeps_what_is_found(self):
        whole = [face_at(self.whole, (300, 300, 30, 30))]  # small in the whole view
        shown = []

        def show(planned):
            shown.append(len(planned))
            return [[] for _ in planned]

        boxes, frames = finding.find_on_photo("normal", *self.SIZE, C, 0.3, whole, show)
        self.assertEqual((len(boxes), frames), (1, shown[0]))
        self.assertEqual(finding.find_on_photo("normal", *self.SIZE, C, 0.3, whole,
                                               lambda planned: None), (None, 0))
        self.assertEqual(finding.find_on_photo("fast", *self.SIZE, C, 0.3, whole, show)[1], 0)


class FallbackTest(unittest.TestCase):
    """A photo that decodes for its whole view keeps getting faces whatever
    happens to its finer views (a decoder over its memory or time, a file
    replaced in between): the whole view's, and the effort that was asked."""

    SIZE = (1024, 738)

    class Pool:
        def __init__(self, views_answer):
            self.views_answer = views_answer

        def submit(self, photo, request):
            return request

        def wait(self, request, stop):
            canvas = request["canvas"]
            if "views" in request:
                count = len(request["views"])
                return self.views_answer(count), bytes(count * canvas[0] * canvas[1] * 3)
            return ({"width": 1024, "height": 738, "image": [640, 461], "bytes": 5,
                     "mtime_ns": 6}, bytes(canvas[0] * canvas[1] * 3))

    class Glintbox:
        width = height = C

        def __init__(self):
            self.frames = 0

        def detect(self, frame):
            self.frames += 1
            small = 20 / C  # a face too small to trust: normal looks closer
            return [glintbox.Face(0.5, 0.5, small, small, 0.9, C, C)] if self.frames == 1 else []

    def scan(self, views_answer):
        args = argparse.Namespace(max_side=C, effort="normal", nms=None)
        detector = self.Glintbox()
        photos = photo_scan.PhotoScan(detector, self.Pool(views_answer), args, threading.Event())
        return photos.scan(Photo("p.jpg", b"p.jpg", 5, 6)), detector.frames

    def test_a_fine_level_that_cannot_be_had_is_tried_at_the_probe_level(self):
        probe = views.level_scale(*self.SIZE, C, views.PROBE_FACTOR)
        shown = []

        def answer(count):  # decoded at the probe level only
            shown.append(count)
            return ({"error": "decoding needs more than 64 MiB"} if len(shown) == 1 else
                    {"width": 1024, "height": 738, "frames": count, "bytes": 5, "mtime_ns": 6})

        scanned, _ = self.scan(answer)
        self.assertEqual(len(shown), 2)
        self.assertEqual(scanned.frames, 1 + shown[1])
        fine_tiles = views.tiles(*self.SIZE, C, views.level_scale(*self.SIZE, C,
                                                                  views.FINE_FACTOR))
        self.assertLessEqual(shown[1], len(views.tiles(*self.SIZE, C, probe)))
        self.assertLess(shown[1], len(fine_tiles))

    def test_finer_views_that_fail_keep_the_whole_views_faces(self):
        good = {"width": 1024, "height": 738, "frames": 1, "bytes": 5, "mtime_ns": 6}
        rows = [({"error": "decoding needs more than 64 MiB", "bytes": 5, "mtime_ns": 6}, 1),
                ({"error": "decoding took longer than 60 s"}, 1),
                (dict(good, bytes=7), 1),  # replaced since its whole view
                (good, None)]
        for answer, frames in rows:
            with self.subTest(answer=answer):
                scanned, shown = self.scan(lambda count: answer)
                self.assertEqual(scanned.fields["effort"], "normal")
                self.assertEqual(len(scanned.fields["faces"]), 1)
                self.assertAlmostEqual(scanned.fields["faces"][0]["x"], 0.5, places=3)
                if frames is not None:
                    self.assertEqual((scanned.frames, shown), (frames, frames))
                else:
                    self.assertGreater(scanned.frames, 1)


if __name__ == "__main__":
    unittest.main()
