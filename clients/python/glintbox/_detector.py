"""Detector: one glintbox process and the threads that feed it and read it.

glintbox answers each frame with one line, in the order the frames were
written. Every frame written gets a ticket, queued in that order under the
write lock; one reader thread per process reads the lines and hands each to
the ticket at the head of the queue. So any number of threads may call
detect() or run a stream() at once, and no caller can stall glintbox by not
reading. At the end of glintbox's output the reader reaps it and fails every
ticket left with its status and stderr line.
"""
from __future__ import annotations

import collections
import json
import numbers
import operator
import os
import signal
import subprocess
import threading
import weakref
from dataclasses import dataclass, field
from typing import Any, Iterable, Iterator, List, Optional, Tuple, Union

from ._frames import frame_buffer
from ._program import NotFound, find_program

# stream() writes at most this many frames ahead of the results it has
# delivered. Two keep glintbox busy (one being inferred, the next waiting in
# its stdin pipe, which glintbox enlarges to hold a frame); the third absorbs
# a consumer's jitter. More would only add lag and memory: each result keeps
# its frame. (bench/python_package.py: 3 delivers the file-fed rate.)
STREAM_WINDOW = 3
# close() gives a frame being written and glintbox's last answers this long,
# then kills it (only a model that computes without end takes longer).
CLOSE_GRACE_SECONDS = 5.0


class GlintboxError(Exception):
    """glintbox ended with a failure.

    status: its exit status: 1 an invocation error (the command line, a frame
    larger than a fixed model input), 2 a runtime failure (the model, the
    runtime, memory); negative: killed by that signal; 0: something else
    ended its input before the Detector was closed. line: its one diagnostic line ("glintbox: ..."),
    or "" when it wrote none.
    """

    def __init__(self, status: int, line: str):
        self.status = status
        self.line = line
        if status < 0:
            try:
                cause = "was killed by {}".format(signal.Signals(-status).name)
            except ValueError:
                cause = "was killed by signal {}".format(-status)
        elif status == 0:
            cause = "exited with status 0 before the Detector was closed"
        else:
            cause = "exited with status {}".format(status)
        super().__init__("glintbox {}{}".format(cause, ": " + line if line else ""))


@dataclass(frozen=True)
class Face:
    """One face: the box (x, y left and top, w, h width and height) as
    fractions of the frame's width and height, and the score (0-1). A box
    over an edge is not clamped: x may be negative, x + w above 1."""

    x: float
    y: float
    w: float
    h: float
    score: float
    frame_width: int = field(repr=False)
    frame_height: int = field(repr=False)

    @property
    def pixels(self) -> Tuple[int, int, int, int]:
        """The box in whole pixels of the frame: (left, top, width, height)."""
        return (round(self.x * self.frame_width), round(self.y * self.frame_height),
                round(self.w * self.frame_width), round(self.h * self.frame_height))


@dataclass(frozen=True)
class Result:
    """The faces of one source frame: index counts the source's frames from
    0 (with latest=True, the frames skipped are the missing indexes); frame is
    the source's own object, as it was given."""

    index: int
    faces: List[Face]
    frame: Any = field(repr=False, compare=False)


class _Stopped(Exception):
    """No more frames can be sent: the detector was closed or glintbox ended."""


# The error of a ticket that close() left unanswered.
_CLOSED = object()


class _Ticket:
    __slots__ = ("number", "faces", "error", "done", "answered")

    def __init__(self, number: int):
        self.number = number  # glintbox's count of the frame
        self.faces: Optional[List[Face]] = None
        self.error: Any = None  # a GlintboxError or _CLOSED
        self.done = False
        # Held until the answer is in: detect() waits on it alone, so an answer
        # wakes its own caller only, not every thread waiting on the detector.
        self.answered = threading.Lock()
        self.answered.acquire()

    def finish(self, faces: Optional[List[Face]], error: Any) -> None:
        """Called with the detector's condition held."""
        self.faces, self.error, self.done = faces, error, True
        self.answered.release()


def _write_all(fd: int, data: memoryview) -> None:
    while data:
        data = data[os.write(fd, data):]


def _close_source(source: Any, errors: List[BaseException]) -> None:
    """Ends the source (e.g. stops an ffmpeg decoder): the stream owns it."""
    close = getattr(source, "close", None)
    if close is not None:
        try:
            close()
        except Exception as error:  # noqa: BLE001 (raised by the stream after its results)
            errors.append(error)


class _Process:
    """The running glintbox and its reader; shared with the threads, which
    hold no reference to the Detector (so that an unreferenced Detector is
    collected, and its finalizer ends glintbox)."""

    def __init__(self, command: List[str], width: int, height: int):
        self.width, self.height = width, height
        self.program = command[0]
        self.popen = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
        self.stdin_fd = self.popen.stdin.fileno()
        self.cond = threading.Condition()
        self.write_lock = threading.Lock()
        self.queue: collections.deque = collections.deque()  # tickets written, unanswered
        self.sent = 0
        self.closing = False  # close() was called: nothing more is sent
        self.killed = False   # ... and had to kill glintbox
        self.ended = False    # glintbox's output ended and it was reaped
        self.error: Optional[GlintboxError] = None
        self.reported = False  # the error was raised to the caller
        self.stderr_text: List[bytes] = []
        self.stderr_reader = threading.Thread(target=self._read_stderr, daemon=True,
                                              name="glintbox stderr")
        self.reader = threading.Thread(target=self._read_lines, daemon=True,
                                       name="glintbox results")
        self.stderr_reader.start()
        self.reader.start()

    def _read_stderr(self) -> None:
        self.stderr_text.append(self.popen.stderr.read())
        self.popen.stderr.close()

    def _read_lines(self) -> None:
        unexpected = None
        for line in self.popen.stdout:
            with self.cond:
                ticket = self.queue[0] if self.queue else None
            faces = self._parse(line, ticket)
            if faces is None:
                unexpected = line
                self.kill()
                break
            with self.cond:
                self.queue.popleft()
                ticket.finish(faces, None)
                self.cond.notify_all()
        self.popen.stdout.close()
        status = self.popen.wait()
        self.stderr_reader.join()
        lines = b"".join(self.stderr_text).decode(errors="replace").strip().splitlines()
        line = lines[-1].strip() if lines else ""
        with self.cond:
            if unexpected is not None:
                self.error = GlintboxError(status, "{} wrote {!r}, not a result line".format(
                    self.program, unexpected[:200]))
            elif (status != 0 and not self.killed) or not self.closing:
                # glintbox ends by itself only on a failure; status 0 here means
                # something else ended its input.
                self.error = GlintboxError(status, line)
            for ticket in self.queue:
                ticket.finish(None, self.error or _CLOSED)
            self.queue.clear()
            self.ended = True
            self.cond.notify_all()

    def _parse(self, line: bytes, ticket: Optional[_Ticket]) -> Optional[List[Face]]:
        """The faces of the ticket's line, or None when it is not one."""
        if ticket is None:
            return None
        try:
            result = json.loads(line)
            if result["frame"] != ticket.number:
                return None
            return [Face(f["x"], f["y"], f["w"], f["h"], f["score"], self.width, self.height)
                    for f in result["faces"]]
        except (ValueError, KeyError, TypeError):
            return None

    def send(self, data: memoryview) -> _Ticket:
        """Writes one checked frame; its ticket is answered by the reader.
        Raises _Stopped when nothing can be sent any more."""
        with self.write_lock:
            with self.cond:
                if self.closing or self.ended:
                    raise _Stopped()
                ticket = _Ticket(self.sent)
                self.sent += 1
                self.queue.append(ticket)
            try:
                _write_all(self.stdin_fd, data)
            except OSError:
                pass  # glintbox has exited: the reader fails the ticket with its status
        return ticket

    def stopped_error(self) -> Exception:
        """What a caller gets when nothing can be sent: glintbox's failure, or
        that the detector is closed."""
        if self.error is not None:
            self.reported = True
            return GlintboxError(self.error.status, self.error.line)
        return ValueError("the glintbox Detector is closed")

    def ticket_error(self, ticket: _Ticket) -> Exception:
        if ticket.error is _CLOSED:
            return ValueError("the glintbox Detector was closed before the frame was answered")
        self.reported = True
        return GlintboxError(ticket.error.status, ticket.error.line)

    def kill(self) -> None:
        with self.cond:
            if self.popen.poll() is None:
                self.killed = True
                try:
                    self.popen.kill()
                except OSError:
                    pass

    def close(self) -> None:
        """Ends glintbox's input once no frame is being written (it then
        answers the frames it has and exits 0), waits for it and reaps it;
        kills it after CLOSE_GRACE_SECONDS. Safe from any thread, any time."""
        with self.cond:
            first = not self.closing
            self.closing = True
            self.cond.notify_all()
        if first:
            if self.write_lock.acquire(timeout=CLOSE_GRACE_SECONDS):
                try:
                    self.popen.stdin.close()
                except OSError:
                    pass
                finally:
                    self.write_lock.release()
            else:
                self.kill()
        if threading.current_thread() is not self.reader:
            self.reader.join(CLOSE_GRACE_SECONDS)
            if self.reader.is_alive():
                self.kill()
                self.reader.join()

    def unreported_error(self) -> Optional[GlintboxError]:
        with self.cond:
            if self.error is None or self.reported:
                return None
            self.reported = True
            return GlintboxError(self.error.status, self.error.line)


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


class Detector:
    """One glintbox process for frames of one size; a context manager.

        with glintbox.Detector("face_detection_yunet_2026may.onnx", 640, 480) as detector:
            faces = detector.detect(frame)        # 640 * 480 * 3 BGR bytes, or a (480, 640, 3) uint8 array
            for result in detector.stream(frames, latest=True):
                print(result.index, [face.pixels for face in result.faces])

    model: the YuNet ONNX file (no default). width, height: the size of every
    frame. score, nms: glintbox's --score and --nms (its defaults 0.6, 0.3).
    program: the glintbox to run (see find_program). A missing model or
    program raises FileNotFoundError here; anything glintbox itself refuses
    (a damaged model, a threshold out of range) comes as GlintboxError from the
    first detect() or stream() result, with glintbox's own line.

    Frames are BGR for the YuNet models, as OpenCV and ffmpeg's bgr24 give
    them: a bytes-like object of exactly width * height * 3 bytes, or a NumPy
    uint8 array of shape (height, width, 3) (a non-contiguous one is copied).
    Anything else raises ValueError (TypeError for what is not a frame at all)
    before a byte is sent.

    A Detector may be used from several threads at once (detect() and
    stream() in any mix, for sources of the same size) and again after a
    stream() ends in any way, break included, until close().
    """

    def __init__(self, model: Union[str, os.PathLike], width: int, height: int, *,
                 score: Optional[float] = None, nms: Optional[float] = None,
                 program: Optional[Union[str, os.PathLike]] = None):
        self.width = _whole_number(width, "width")
        self.height = _whole_number(height, "height")
        self.model = os.fspath(model)
        options = [("--score", _threshold(score, "score")), ("--nms", _threshold(nms, "nms"))]
        if not os.path.isfile(self.model):
            raise NotFound("glintbox model file not found", self.model)
        self.program = find_program(program)
        command = [self.program, "--model", self.model, "--width", str(self.width),
                   "--height", str(self.height)]
        for option, value in options:
            if value is not None:
                command += [option, value]
        self._process = _Process(command, self.width, self.height)
        self._finalizer = weakref.finalize(self, self._process.close)

    @property
    def pid(self) -> int:
        """The process id of the glintbox this Detector runs (to watch it)."""
        return self._process.popen.pid

    def __repr__(self) -> str:
        state = "closed" if self._process.closing or self._process.ended else "running"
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
        self._process.close()
        error = self._process.unreported_error()
        if error is not None:
            raise error

    def detect(self, frame: Any) -> List[Face]:
        """The faces of one frame (see the class for what a frame is), best
        score first. Safe to call from several threads at once: the frames go
        to glintbox one after another and each caller gets its own answer."""
        data = self._checked(frame)
        process = self._process
        try:
            ticket = process.send(data)
        except _Stopped:
            raise process.stopped_error() from None
        ticket.answered.acquire()
        if ticket.error is not None:
            with process.cond:
                raise process.ticket_error(ticket)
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
        process = self._process
        with process.cond:
            if process.closing or process.ended:
                raise process.stopped_error()
        return self._latest(iter(frames)) if latest else self._ordered(iter(frames))

    def _checked(self, frame: Any, index: Optional[int] = None) -> memoryview:
        try:
            return frame_buffer(frame, self.width, self.height)
        except ValueError as error:
            if index is None:
                raise
            raise ValueError("frame {} of the source: {}".format(index, error)) from None

    def _ordered(self, source: Iterator[Any]) -> Iterator[Result]:
        process = self._process
        sent: collections.deque = collections.deque()  # (index, frame, ticket), undelivered
        state = {"stop": False, "finished": False}
        errors: List[BaseException] = []

        def write() -> None:
            index = 0
            try:
                while True:
                    with process.cond:
                        process.cond.wait_for(lambda: state["stop"] or process.closing or
                                              process.ended or len(sent) < STREAM_WINDOW)
                        if state["stop"] or process.closing or process.ended:
                            break
                    try:
                        frame = next(source)
                    except StopIteration:
                        break
                    if state["stop"]:
                        break
                    ticket = process.send(self._checked(frame, index))
                    with process.cond:
                        sent.append((index, frame, ticket))
                        process.cond.notify_all()
                    index += 1
            except _Stopped:
                pass  # closed, or glintbox ended: the consumer sees which
            except BaseException as error:  # noqa: BLE001 (the source's; raised by the stream)
                errors.append(error)
            finally:
                _close_source(source, errors)
                with process.cond:
                    state["finished"] = True
                    process.cond.notify_all()

        writer = threading.Thread(target=write, daemon=True, name="glintbox stream writer")
        writer.start()
        try:
            while True:
                with process.cond:
                    process.cond.wait_for(lambda: process.closing or (sent and sent[0][2].done)
                                          or (not sent and (state["finished"] or process.ended)))
                    if process.closing:
                        return
                    if not sent:
                        break
                    index, frame, ticket = sent.popleft()
                    process.cond.notify_all()  # room in the window
                    if ticket.error is not None:
                        if ticket.error is _CLOSED:
                            return
                        raise process.ticket_error(ticket)
                yield Result(index, ticket.faces, frame)
            if errors:
                raise errors[0]
            if process.ended and process.error is not None:
                raise process.stopped_error()
        finally:
            with process.cond:
                state["stop"] = True
                process.cond.notify_all()

    def _latest(self, source: Iterator[Any]) -> Iterator[Result]:
        process = self._process
        # newest: (index, frame, data) taken from the source, not yet sent;
        # answered: (index, frame, ticket), the newest answer not delivered.
        state: dict = {"stop": False, "hold": False, "newest": None, "newest_index": -1,
                       "in_flight": None, "answered": None, "taken_all": False,
                       "sender_done": False}
        errors: List[BaseException] = []

        def stopping() -> bool:
            return state["stop"] or process.closing or process.ended

        def take() -> None:
            # hold pauses taking frames while the consumer waits for an answer
            # to the newest one (only a source faster than glintbox needs it).
            index = 0
            try:
                while True:
                    with process.cond:
                        process.cond.wait_for(lambda: stopping() or not state["hold"])
                        if stopping():
                            break
                    try:
                        frame = next(source)
                    except StopIteration:
                        break
                    data = self._checked(frame, index)
                    with process.cond:
                        if stopping():
                            break
                        state["newest"] = (index, frame, data)
                        state["newest_index"] = index
                        process.cond.notify_all()
                    index += 1
            except BaseException as error:  # noqa: BLE001 (the source's; raised by the stream)
                errors.append(error)
            finally:
                _close_source(source, errors)
                with process.cond:
                    state["taken_all"] = True
                    process.cond.notify_all()

        def send() -> None:
            # One frame in flight at a time: a second one queued behind it
            # would be older than the newest by the time it is answered.
            try:
                while True:
                    with process.cond:
                        process.cond.wait_for(lambda: stopping() or state["newest"] is not None
                                              or state["taken_all"])
                        if stopping() or state["newest"] is None:
                            break
                        index, frame, data = state["newest"]
                        state["newest"], state["in_flight"] = None, index
                    ticket = process.send(data)
                    with process.cond:
                        process.cond.wait_for(lambda: ticket.done or state["stop"])
                        if state["stop"]:
                            break
                        state["in_flight"], state["answered"] = None, (index, frame, ticket)
                        process.cond.notify_all()
                        if ticket.error is not None:
                            break
            except _Stopped:
                pass
            finally:
                with process.cond:
                    state["sender_done"] = True
                    process.cond.notify_all()

        threads = [threading.Thread(target=take, daemon=True, name="glintbox live source"),
                   threading.Thread(target=send, daemon=True, name="glintbox live writer")]
        for thread in threads:
            thread.start()
        try:
            while True:
                with process.cond:
                    while True:
                        if process.closing:
                            return
                        answered = state["answered"]
                        if answered is not None:
                            state["answered"] = None
                            index, frame, ticket = answered
                            if ticket.error is not None:
                                if ticket.error is _CLOSED:
                                    return
                                raise process.ticket_error(ticket)
                            if index >= state["newest_index"] - 1:
                                state["hold"] = False
                                process.cond.notify_all()
                                break
                            state["hold"] = True  # stale: wait for the newest frame's answer
                            process.cond.notify_all()
                            continue
                        if state["sender_done"]:
                            if errors:
                                raise errors[0]
                            if process.ended and process.error is not None:
                                raise process.stopped_error()
                            return
                        in_flight = state["in_flight"]
                        if in_flight is not None and in_flight < state["newest_index"] - 1:
                            state["hold"] = True
                            process.cond.notify_all()
                        process.cond.wait()
                yield Result(index, ticket.faces, frame)
        finally:
            with process.cond:
                state["stop"] = True
                process.cond.notify_all()
