"""Detector: one glintbox for frames of one size, and what a parent does with
it: detect one frame, stream many (every one in order, or the newest only),
close. The frames and answers go through a channel (_transports); the two
streams are _ordered and _live."""
from __future__ import annotations

import numbers
import operator
import os
import weakref
from typing import TYPE_CHECKING, Any, Iterable, Iterator, List, Optional, Union

from ._exceptions import ForkedError, GlintboxError, NotFound
from ._frames import frame_buffer
from ._models import Face, Result
from ._ordered import ordered_stream
from ._program import find_program
from ._transports import Channel, ProcessChannel, Stopped

if TYPE_CHECKING:
    from ._transports.mock import MockTransport

Path = Union[str, "os.PathLike[str]"]


def _whole_number(value: Any, name: str) -> int:
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError("{} must be a whole number of pixels, got {!r}".format(name, value)) \
            from None
    if number < 1:
        raise ValueError("{} must be at least 1, got {}".format(name, number))
    return number


def _threshold(value: Any, name: str) -> Optional[str]:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise TypeError("{} must be a number, got {!r}".format(name, value))
    return repr(float(value))  # glintbox itself refuses one that is not above 0 and below 1


def _readable_model(model: Path) -> str:
    """The model's path, once it is known to be a file this process can read
    (judging its content stays glintbox's job)."""
    path = os.fspath(model)
    if not os.path.isfile(path):
        raise NotFound("glintbox model file not found", path)
    try:
        with open(path, "rb"):
            pass
    except OSError as error:
        raise PermissionError(error.errno, "cannot read the glintbox model file", path) \
            from None
    return path


class Detector:
    """One glintbox process for frames of one size; a context manager.

        with glintbox.Detector("face_detection_yunet_2026may.onnx", 640, 480) as detector:
            faces = detector.detect(frame)      # 640 * 480 * 3 BGR bytes, or a (480, 640, 3) array
            for result in detector.stream(frames, latest=True):
                print(result.index, [face.pixels for face in result.faces])

    model: the YuNet ONNX file (no default). width, height: the size of every
    frame. score, nms: glintbox's --score and --nms (its defaults 0.6, 0.3).
    program: the glintbox to run (see find_program). A model or program that
    is missing or cannot be read or run raises OSError here (FileNotFoundError,
    PermissionError) naming it; anything glintbox itself refuses (a damaged
    model, a threshold out of range) comes as GlintboxError from the first
    detect() or stream() result, with glintbox's own line. transport: a
    MockTransport in place of the program (model and program are then unused).

    Frames are BGR for the YuNet models, as OpenCV and ffmpeg's bgr24 give
    them: a bytes-like object of exactly width * height * 3 bytes, or a NumPy
    uint8 array of shape (height, width, 3) (a non-contiguous one is copied).
    Anything else raises ValueError (TypeError for what is not a frame at all)
    before a byte is sent.

    A Detector may be used from several threads at once (detect() and
    stream() in any mix, for sources of the same size) and again after a
    stream() ends in any way, break included, until close(). It belongs to
    the process that made it: in a child made by os.fork() it raises
    ForkedError (make a Detector there), and the parent's is left as it was.
    """

    def __init__(self, model: Optional[Path], width: int, height: int, *,
                 score: Optional[float] = None, nms: Optional[float] = None,
                 program: Optional[Path] = None, transport: Optional[MockTransport] = None):
        self.width = _whole_number(width, "width")
        self.height = _whole_number(height, "height")
        options = [("--score", _threshold(score, "score")), ("--nms", _threshold(nms, "nms"))]
        self._pid = os.getpid()
        channel: Channel
        if transport is not None:
            self.model = None if model is None else os.fspath(model)
            self.program = "(a mock transport)"
            transport._bind(self.width, self.height)
            channel = transport
        else:
            if model is None:
                raise TypeError("model must be the path of a YuNet ONNX file")
            self.model = _readable_model(model)
            self.program = find_program(program)
            command = [self.program, "--model", self.model, "--width", str(self.width),
                       "--height", str(self.height)]
            for option, value in options:
                if value is not None:
                    command += [option, value]
            channel = ProcessChannel(command, self.width, self.height)
        self._channel = channel
        self._finalizer = weakref.finalize(self, channel.close)

    def _owned(self) -> Channel:
        if os.getpid() != self._pid:
            raise ForkedError()
        return self._channel

    @property
    def pid(self) -> int:
        """The process id of the glintbox this Detector runs (to watch it)."""
        return int(getattr(self._channel, "pid", 0))

    def __repr__(self) -> str:
        state = "closed" if self._channel.stopped else "running"
        return "<glintbox.Detector {!r} {}x{}, {}>".format(self.model, self.width, self.height,
                                                           state)

    def __enter__(self) -> "Detector":
        return self

    def __exit__(self, kind: Any, error: Optional[BaseException], traceback: Any) -> None:
        try:
            self.close()
        except GlintboxError as failure:
            if error is None:
                raise
            if hasattr(error, "add_note"):  # Python 3.11: shown with the error raised
                error.add_note("and then: {}".format(failure))

    def close(self) -> None:
        """Ends glintbox and reaps it, without waiting on any frame source:
        the frames already sent are answered, a stream() running in another
        thread ends at its next result, and detect() calls still waiting raise
        ValueError. Raises GlintboxError if glintbox failed and no call has
        raised that yet. Safe to call again and from any thread."""
        channel = self._owned()
        channel.close()
        error = channel.unreported_error()
        if error is not None:
            raise error

    def detect(self, frame: Any) -> List[Face]:
        """The faces of one frame (see the class for what a frame is), best
        score first. Safe to call from several threads at once: the frames go
        to glintbox one after another and each caller gets its own answer. A
        call interrupted (Ctrl-C, a signal handler's exception) raises at
        once; its frame still reaches glintbox whole and its answer is dropped."""
        channel = self._owned()
        data = self.checked(frame)
        try:
            ticket = channel.send(data)
        except Stopped:
            raise channel.stopped_error() from None
        ticket.wait()
        if ticket.error is not None:
            raise channel.ticket_error(ticket)
        return ticket.faces

    def stream(self, frames: Iterable[Any], *, latest: bool = False) -> Iterator[Result]:
        """Results for the frames of an iterable, each with the index of the
        source frame it answers.

        The frames are taken from the source and written on a thread of their
        own while results are delivered. By default every frame is answered,
        in order, with at most STREAM_WINDOW frames written ahead of the
        results delivered, so a slow consumer holds the source back.

        latest=True is for live sources (cameras): the source is read as fast
        as it gives frames, and glintbox always gets the newest one; frames
        that arrive while it is busy are replaced by newer ones and skipped.
        When a result is delivered, the newest frame the source has given is
        at most one after the frame that result answers, however slow the
        consumer; a result that would be older is dropped for a newer one.

        The stream owns the source: when the stream ends it calls the source's
        close() if it has one (stopping, e.g., an ffmpeg decoder); a source
        stalled inside its own next() is left to finish it on its thread,
        never waited for. A frame that is not right raises ValueError, and
        the source's own exception is raised as it is, each after the results
        before it; a failing glintbox raises GlintboxError after the results
        it gave. After a break, or any of these, the Detector stays usable
        (unless glintbox itself failed): the frames already sent are answered
        and their results dropped.
        """
        channel = self._owned()
        if channel.stopped:
            raise channel.stopped_error()
        if not latest:
            return ordered_stream(channel, iter(frames), self.checked)
        from ._live import live_stream  # imported when a live stream first needs it
        return live_stream(channel, iter(frames), self.checked)

    def checked(self, frame: Any, index: Optional[int] = None) -> memoryview:
        """The frame as the bytes to send; ValueError or TypeError, saying
        what was expected and what came, for anything else (index: the
        frame's place in a stream, named in the error)."""
        try:
            return frame_buffer(frame, self.width, self.height)
        except ValueError as error:
            if index is None:
                raise
            raise ValueError("frame {} of the source: {}".format(index, error)) from None
