"""One photo through glintbox at an effort: its whole view decoded and
answered, then, at normal and thorough, the finer views the answers call for
(views.py plans them, the decoding processes cut them), and the faces merged
into its line's fields."""
import argparse
from typing import Any, Dict, List, NamedTuple, Optional

from .. import Detector, Face
from .finding import find_on_photo
from .geometry import faces_on_photo
from .merging import line_faces
from .pool import DecodePool, StopFlag
from .views import View
from .walk import Photo

# glintbox's default overlap threshold, as the 32-bit float it reads.
DEFAULT_NMS = 0.30000001192092896


class Scanned(NamedTuple):
    """A photo's outcome: answer is the decoder's (the identity of the file
    decoded is in it), fields its line's fields, frames those glintbox
    answered for it."""
    answer: Dict[str, Any]
    fields: Dict[str, Any]
    frames: int


class Given(Exception):
    """The scan stops (or gave up) while the photo still needs frames: it
    gets no line."""


class PhotoScan:
    """What every photo of one canvas shares: the detector, the decoding
    pool, the options and the signal to stop."""

    def __init__(self, detector: Detector, pool: DecodePool, args: argparse.Namespace,
                 stop: StopFlag):
        self.detector = detector
        self.pool = pool
        self.args = args
        self.stop = stop
        self.canvas = (detector.width, detector.height)

    def _decode(self, photo: Photo, request: Dict[str, Any]) -> Any:
        outcome = self.pool.wait(self.pool.submit(photo, request), self.stop)
        if outcome is None:
            raise Given()
        return outcome

    def scan(self, photo: Photo) -> Scanned:
        """The photo's line fields; raises Given when it gets no line, and
        glintbox's failure (GlintboxError) as it comes."""
        answer, frame = self._decode(photo, {"canvas": list(self.canvas),
                                             "max_side": self.args.max_side})
        if "error" in answer:
            return Scanned(answer, {"error": answer["error"]}, 0)
        faces = self.detector.detect(frame)
        fields: Dict[str, Any] = {"width": answer["width"], "height": answer["height"]}
        effort = self.args.effort
        if effort == "fast":
            fields["faces"] = faces_on_photo(faces, self.canvas, answer["image"])
            return Scanned(answer, fields, 1)
        fields["effort"] = effort

        def show(views: List[View]) -> Optional[List[List[Face]]]:
            if self.stop.is_set():
                raise Given()
            more, payload = self._decode(photo, {"canvas": list(self.canvas),
                                                 "views": [list(view) for view in views]})
            identity = (answer["bytes"], answer["mtime_ns"])
            same = (more.get("bytes"), more.get("mtime_ns")) == identity
            if "error" in more or not same:
                return None  # finer views cannot be had: the photo keeps what it has
            size = self.canvas[0] * self.canvas[1] * 3
            frames = memoryview(payload)
            return [self.detector.detect(frames[k * size:(k + 1) * size])
                    for k in range(len(views))]

        nms = self.args.nms if self.args.nms is not None else DEFAULT_NMS
        boxes, more = find_on_photo(effort, answer["width"], answer["height"], self.canvas[0],
                                    nms, faces, show)
        fields["faces"] = (faces_on_photo(faces, self.canvas, answer["image"]) if boxes is None
                           else line_faces(boxes, answer["width"], answer["height"]))
        return Scanned(answer, fields, 1 + more)
