"""What the client tests share (test_examples.py, test_node_client.py): glintbox's
own lines for the same media as the reference, and the comparisons of a
client's results with them.
"""
import harness
import media

MODEL = harness.real_model()
HANG_GUARD = 300  # seconds; only so a stalled pipe fails instead of hanging
VIDEO = harness.shared_path("video", "face_480x272.gif")  # 480x272, 35 frames
# A box found in a phone clip's upright frame overlaps the one in the shared
# video's same frame at least this much (0.92 and more seen; H.264 changes
# the pixels a little). Frames at the stored size would find nothing.
MIN_UPRIGHT_IOU = 0.7


def glintbox_direct(data, width, height):
    """glintbox's own lines for the frames, parsed: the reference."""
    result = harness.run(harness.model_args(MODEL, width, height), data)
    return harness.answered(result, len(data) // (width * height * 3))


def reference(path):
    """(width, height, frames, glintbox's own lines) for media that show faces."""
    width, height, data = media.decode_frames(path)
    want = glintbox_direct(data, width, height)
    if not any(r["faces"] for r in want):
        raise AssertionError(f"{path} should show faces")
    return width, height, data, want


def upright_reference():
    """glintbox's own lines for the shared video's upright 480x272 frames."""
    return reference(VIDEO)[3]


class ResultsMatch:
    """Checks for a unittest.TestCase: a client's results against the reference."""

    def assert_same_results(self, got, want):
        self.assertEqual([r["frame"] for r in got], list(range(len(want))))
        for g, w in zip(got, want):
            self.assertEqual(len(g["faces"]), len(w["faces"]), "frame {}".format(w["frame"]))
            for gf, wf in zip(g["faces"], w["faces"]):
                for key in ("x", "y", "w", "h", "score"):
                    self.assertAlmostEqual(gf[key], wf[key], places=4)

    def assert_upright(self, got, want):
        """Results for a phone clip: every face of the upright video found in place."""
        self.assertEqual([r["frame"] for r in got], list(range(len(want))))
        for g, w in zip(got, want):
            if w["faces"]:
                self.assertTrue(g["faces"], "frame {}: no face found".format(w["frame"]))
                overlap = harness.iou(harness.face_box(g["faces"][0]),
                                      harness.face_box(w["faces"][0]))
                self.assertGreater(overlap, MIN_UPRIGHT_IOU, "frame {}".format(w["frame"]))
