"""MockTransport: a glintbox in this process, for exact tests of code that
uses a Detector (and of the Detector itself), with no program and no model.

    def handler(index, frame):          # the frame's count from 0, its bytes
        return [(0.25, 0.25, 0.5, 0.5, 0.9)] if frame[0] else []
    with glintbox.Detector(None, 64, 48, transport=glintbox.MockTransport(handler)) as detector:
        assert detector.detect(bytes(64 * 48 * 3)) == []

The handler answers each frame in order, on a thread of the transport's own,
with (x, y, w, h, score) tuples as glintbox would (fractions of the frame);
it may take its time (time.sleep) to stand for glintbox's. Raising
GlintboxError(status, line) ends it as a failing glintbox ends.
"""
from __future__ import annotations

import threading
from typing import Callable, Iterable, Optional, Sequence

from .._exceptions import GlintboxError
from .._models import Face
from .base import Channel

Handler = Callable[[int, memoryview], Iterable[Sequence[float]]]


class MockTransport(Channel):
    """A stand-in for glintbox: handler(index, frame) gives each frame's faces."""

    def __init__(self, handler: Handler):
        super().__init__()
        self.handler = handler
        self.pid = 0
        self._frames: "list[memoryview]" = []
        self._input_ended = False
        self._failed: Optional[GlintboxError] = None
        self._ready = threading.Condition()
        self._answerer = threading.Thread(target=self._answer_frames, daemon=True,
                                          name="glintbox mock answers")

    def _bind(self, width: int, height: int) -> None:
        self._start(width, height)
        self._answerer.start()

    def _write_frame(self, data: memoryview) -> None:
        with self._ready:
            if self._failed is not None or self._input_ended:
                raise BrokenPipeError()
            self._frames.append(memoryview(bytes(data)))  # a pipe copies it too
            self._ready.notify_all()

    def _end_input(self) -> None:
        with self._ready:
            self._input_ended = True
            self._ready.notify_all()

    def _kill(self) -> None:
        with self._ready:
            self._failed = GlintboxError(-9, "")
            self._ready.notify_all()

    def _answer_frames(self) -> None:
        index = 0
        while True:
            with self._ready:
                self._ready.wait_for(lambda: self._frames or self._input_ended or
                                     self._failed is not None)
                if self._failed is not None or not self._frames:
                    break
                frame = self._frames.pop(0)
            try:
                faces = []
                for x, y, w, h, score in self.handler(index, frame):
                    faces.append(Face(float(x), float(y), float(w), float(h), float(score),
                                      self.width, self.height))
            except GlintboxError as failure:
                with self._ready:
                    self._failed = failure
                break
            with self._ready:
                if self._failed is not None:
                    break
            self._answer(faces)
            index += 1
        error = self._failed
        if error is not None and error.status == -9 and self.closing:
            error = None  # ended by close() after its grace, as the program would be
        elif error is None and not self.closing:
            error = GlintboxError(0, "")
        self._end(error)
