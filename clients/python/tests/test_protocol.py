"""The result lines of tests/protocol/result_lines.json, read by the Python
client's parser as docs/protocol.md says a reader must read them: every good
line gives its faces, every bad line is refused with its kind."""
import json
import os
import unittest

import glintbox

TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, os.pardir, os.pardir,
                     "tests", "protocol", "result_lines.json")


class ResultLinesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(TABLE, encoding="utf-8") as f:
            cls.table = json.load(f)

    def test_good_lines_give_their_faces(self):
        for case in self.table["good"]:
            for line in (case["line"], case["line"].encode("utf-8")):
                with self.subTest(case["why"], bytes=isinstance(line, bytes)):
                    faces = glintbox.parse_result_line(line, case["frame"], 640, 480)
                    self.assertEqual([[f.x, f.y, f.w, f.h, f.score] for f in faces],
                                     case["faces"])
                    self.assertTrue(all(type(v) is float for f in faces
                                        for v in (f.x, f.y, f.w, f.h, f.score)))
                    self.assertTrue(all((f.frame_width, f.frame_height) == (640, 480)
                                        for f in faces))

    def test_bad_lines_are_refused_with_their_kind(self):
        for case in self.table["bad"]:
            with self.subTest(case["why"]):
                with self.assertRaises(glintbox.ProtocolError) as caught:
                    glintbox.parse_result_line(case["line"], case["frame"], 640, 480)
                self.assertEqual(caught.exception.kind, case["kind"])
                self.assertEqual(caught.exception.line, case["line"])
                self.assertIsInstance(caught.exception, ValueError)
                self.assertIn(repr(case["line"][:200]), str(caught.exception))

    def test_the_table_holds_every_kind(self):
        self.assertEqual({case["kind"] for case in self.table["bad"]},
                         set(glintbox.ProtocolError.KINDS))


if __name__ == "__main__":
    unittest.main()
