"""The frame stream: how stdin is cut into frames and how each is answered."""
import unittest

import harness
import media

W, H = 64, 48
FRAME = W * H * 3
READ_FAILED = "glintbox: reading a frame failed: "


def frames(n):
    """n frames (n may be fractional) of varied content, as one byte string."""
    return media.varied_frames(n, W, H)


class FrameStreamTest(unittest.TestCase):
    def setUp(self):
        self.args = harness.model_args(harness.real_model(), W, H)

    def test_byte_counts(self):
        # (bytes on stdin, complete frames): a partial last frame is dropped silently.
        cases = [
            (0, 0),
            (1, 0),
            (FRAME - 1, 0),
            (FRAME, 1),
            (FRAME + 1, 1),
            (int(2.5 * FRAME), 2),
            (3 * FRAME, 3),
        ]
        for size, count in cases:
            with self.subTest(bytes=size):
                harness.answered(harness.run(self.args, frames(size / FRAME)), count)

    def test_frame_written_in_pieces(self):
        # (chunk size, delay): the frame is assembled from as many reads as it
        # takes (one byte at a time: below, with the lines compared).
        for chunk, delay in [(1000, 0.001), (FRAME - 1, 0.01)]:
            with self.subTest(chunk=chunk, delay=delay):
                harness.answered(harness.run(self.args, frames(1), chunk=chunk, delay=delay), 1)

    def test_pieces_give_the_same_answer_as_one_write(self):
        # The crafted model finds boxes in these frames, so a frame put together
        # wrongly would change the faces, not only the line count.
        args = harness.model_args(harness.generated_model("crafted.onnx"), 32, 32)
        data = media.varied_frames(2, 32, 32)
        whole = harness.run(args, data)
        lines = harness.answered(whole, 2)
        self.assertTrue(all(line["faces"] for line in lines), whole.stdout)
        for chunk in (1, 977):
            with self.subTest(chunk=chunk):
                self.assertEqual(harness.run(args, data, chunk=chunk), whole)

    def test_frame_numbers_are_plain_decimal(self):
        result = harness.run(self.args, frames(12))
        harness.answered(result, 12)
        self.assertIn(b'{"frame":10,', result.stdout)
        self.assertIn(b'{"frame":11,', result.stdout)

    def test_each_frame_is_answered_before_the_next_is_sent(self):
        # The producer waits for every answer before writing on: each line must be
        # written and flushed as soon as its frame is complete.
        with harness.Interactive(self.args) as proc:
            for n in range(3):
                proc.send(frames(1))
                line = proc.read_line()
                self.assertIsNotNone(line, "stdout ended early")
                self.assertEqual(harness.parse_lines(line)[0]["frame"], n)
            proc.send(frames(0.5))  # an incomplete frame: no answer
            result = proc.finish()
        self.assertEqual((result.status, result.stdout, result.stderr), (0, b"", b""))

    def test_wrong_frame_size_is_not_detected(self):
        # Two 64x48 frames read as 32x48 frames are simply four frames.
        args = harness.model_args(harness.real_model(), W // 2, H)
        harness.answered(harness.run(args, frames(2)), 4)

    def test_frame_too_big_to_allocate(self):
        # (model, width, height): models whose input follows the frame's size.
        for model, width, height in [
                (harness.real_model(), 2147483647, 2147483647),
                (harness.real_model(), 100000, 100000),
                (harness.real_model("yunet_s_dynamic.onnx"), 2147483647, 2147483647)]:
            with self.subTest(model=model, width=width, height=height):
                result = harness.run(harness.model_args(model, width, height), frames(1))
                harness.failed(result, 2, line="glintbox: out of memory")

    def test_stdin_that_is_not_a_pipe(self):
        # (kind of standard input, status, stderr line, frames answered): one that
        # cannot be read is an error, not the end of input; a file opened with
        # O_DIRECT, which refuses reads into an ordinary buffer, gives every frame.
        args = harness.model_args(harness.generated_model("crafted.onnx"), 32, 32)
        cases = [
            ("closed", 2, READ_FAILED + "Bad file descriptor", 0),
            ("directory", 2, READ_FAILED + "Is a directory", 0),
            ("write-only", 2, READ_FAILED + "Bad file descriptor", 0),
            ("o_direct", 0, None, 4),
        ]
        for kind, status, line, count in cases:
            with self.subTest(kind):
                result = harness.run(args, media.varied_frames(4, 32, 32), stdin_kind=kind)
                if status == 0:
                    harness.answered(result, count)
                else:
                    harness.failed(result, status, line=line)


if __name__ == "__main__":
    unittest.main()
