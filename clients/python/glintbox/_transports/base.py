"""Channel: frames in, answers out, in order, for one glintbox (or a stand-in
for it), whoever sends them.

Every frame sent gets a Ticket, numbered as its frame goes out, whole, one
frame on the pipe at a time; the answers come back in that order and finish
the tickets one by one. Python raises a signal handler's exception (Ctrl-C,
a SIGALRM timeout) in the main thread only, between any two steps: so frames
sent from the main thread are written by a thread of the channel's own, and
sending is one append to its queue: the exception comes before it, and
nothing was sent, or after it, and the frame goes out whole and its answer
is dropped. Other threads write their frames themselves, which saves the
hop (a stream() over 640 x 480 frames: 0.96 of glintbox fed from a file
against 0.93 through the writer thread, median of 15 rounds). So a frame
reaches glintbox whole or not at all, and no answer goes to another frame.

Who waits for answers (detect(), the streams) waits on its ticket, or asks to
be told (add_listener) whenever a ticket finishes or the channel closes or ends.
"""
from __future__ import annotations

import collections
import os
import threading
import weakref
from typing import Any, Callable, Deque, List, Optional, Tuple

from .._exceptions import GlintboxError
from .._models import Face

# The error of a ticket that close() left unanswered.
CLOSED = object()
# close() gives a frame being written and glintbox's last answers this long,
# then ends glintbox (only a model that computes without end takes longer).
CLOSE_GRACE_SECONDS = 5.0


class Stopped(Exception):
    """No more frames can be sent: the channel was closed or glintbox ended."""


class Ticket:
    """One frame sent: number is its count among the frames written (set
    when it is written); faces or error once it is answered."""

    __slots__ = ("number", "faces", "error", "_answered")

    def __init__(self) -> None:
        self.number = -1
        self.faces: List[Face] = []
        self.error: Any = None  # a GlintboxError or CLOSED
        self._answered = threading.Event()

    @property
    def done(self) -> bool:
        return self._answered.is_set()

    def wait(self, timeout: Optional[float] = None) -> bool:
        return self._answered.wait(timeout)

    def _finish(self, faces: List[Face], error: Any) -> None:
        self.faces, self.error = faces, error
        self._answered.set()


# The channels of this process, so that a forked child lets go of their pipes.
_live: "weakref.WeakSet[Channel]" = weakref.WeakSet()


def _after_fork_in_child() -> None:
    for channel in list(_live):
        channel._forked_away()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)


class Channel:
    """The frames and answers of one glintbox. Subclasses give the frames'
    way out (_write_frame, _end_input, _kill) and feed the answers back
    (_answer, _end)."""

    def __init__(self) -> None:
        self.width = self.height = 0
        self.pid_of_owner = os.getpid()
        self._lock = threading.Condition()
        self._writes: Deque[Tuple[Ticket, memoryview]] = collections.deque()
        self._waiting: Deque[Ticket] = collections.deque()  # written, unanswered
        self._written = 0
        self._writing = False
        self._write_lock = threading.Lock()  # one frame on the pipe at a time
        self.closing = False  # close() was called: nothing more is sent
        self.ended = False    # the answers ended: glintbox exited and was reaped
        self.killed = False   # ended by the client (close()'s grace ran out, a bad line)
        self._error: Optional[GlintboxError] = None
        self._reported = False
        self._listeners: List[Callable[[], None]] = []
        self._writer = threading.Thread(target=self._write_loop, daemon=True,
                                        name="glintbox frame writer")

    def _start(self, width: int, height: int) -> None:
        self.width, self.height = width, height
        _live.add(self)
        self._writer.start()

    # ---------------------------------------------------------------- sending

    def send(self, data: memoryview) -> Ticket:
        """Sends one checked frame; its ticket is answered in order. Raises
        Stopped when nothing can be sent any more."""
        ticket = Ticket()
        if threading.current_thread() is not threading.main_thread():
            # No signal handler raises in another thread: the frame is
            # written here, saving the writer thread's hop.
            with self._write_lock:
                with self._lock:
                    if self.closing or self.ended:
                        raise Stopped()
                    self._number(ticket)
                self._write_out(data)
            return ticket
        with self._lock:
            if self.closing or self.ended:
                raise Stopped()
            self._writes.append((ticket, data))  # the one step that sends it
            self._lock.notify_all()
        return ticket

    def _number(self, ticket: Ticket) -> None:
        """With the lock held: the ticket's frame is the next one written."""
        ticket.number = self._written
        self._written += 1
        self._waiting.append(ticket)
        self._writing = True

    def _write_out(self, data: memoryview) -> None:
        """With the write lock held: the frame, whole."""
        try:
            self._write_frame(data)
        except OSError:
            pass  # glintbox has exited: its answers end, and say how
        finally:
            with self._lock:
                self._writing = False
                self._lock.notify_all()

    def _write_loop(self) -> None:
        while True:
            with self._lock:
                self._lock.wait_for(lambda: self._writes or self.closing or self.ended)
                if not self._writes:
                    return
            with self._write_lock:
                with self._lock:
                    if not self._writes:
                        continue
                    ticket, data = self._writes.popleft()
                    self._number(ticket)
                self._write_out(data)

    def _write_frame(self, data: memoryview) -> None:
        raise NotImplementedError

    def _end_input(self) -> None:
        raise NotImplementedError

    def _kill(self) -> None:
        raise NotImplementedError

    def _forked_away(self) -> None:
        """In a forked child: let go of what belongs to the parent."""

    # ---------------------------------------------------------------- answers

    def next_number(self) -> Optional[int]:
        """The number of the frame the next answer is for; None when no frame
        written is waiting for one."""
        with self._lock:
            return self._waiting[0].number if self._waiting else None

    def _answer(self, faces: List[Face]) -> None:
        with self._lock:
            self._waiting.popleft()._finish(faces, None)
        self._tell()

    def _end(self, error: Optional[GlintboxError]) -> None:
        """The answers ended; error: how glintbox failed, or None."""
        with self._lock:
            self._error = error
            left = list(self._waiting) + [ticket for ticket, _ in self._writes]
            self._waiting.clear()
            self._writes.clear()
            self.ended = True
            self._lock.notify_all()
        for ticket in left:
            ticket._finish([], error or CLOSED)
        self._tell()

    # ---------------------------------------------------------------- watching

    def add_listener(self, listener: Callable[[], None]) -> None:
        with self._lock:
            self._listeners.append(listener)

    def remove_listener(self, listener: Callable[[], None]) -> None:
        with self._lock:
            self._listeners.remove(listener)

    def _tell(self) -> None:
        with self._lock:
            listeners = list(self._listeners)
        for listener in listeners:
            listener()

    @property
    def stopped(self) -> bool:
        return self.closing or self.ended

    def failure(self) -> Optional[GlintboxError]:
        return self._error

    def stopped_error(self) -> Exception:
        """What a caller gets when nothing can be sent: glintbox's failure,
        or that the detector is closed."""
        if self._error is not None:
            self._reported = True
            return GlintboxError(self._error.status, self._error.line)
        return ValueError("the glintbox Detector is closed")

    def ticket_error(self, ticket: Ticket) -> Exception:
        if ticket.error is CLOSED:
            return ValueError("the glintbox Detector was closed before the frame was answered")
        self._reported = True
        return GlintboxError(ticket.error.status, ticket.error.line)

    def unreported_error(self) -> Optional[GlintboxError]:
        with self._lock:
            if self._error is None or self._reported:
                return None
            self._reported = True
            return GlintboxError(self._error.status, self._error.line)

    # ---------------------------------------------------------------- ending

    def kill(self) -> None:
        with self._lock:
            if self.ended:
                return
            self.killed = True
        self._kill()

    def close(self) -> None:
        """Ends the input once the frame being written is out (frames queued
        behind it are dropped, their tickets CLOSED); glintbox answers what it
        has and exits. Waits for the answers to end; ends glintbox after
        CLOSE_GRACE_SECONDS. Safe from any thread, any time; in a forked child
        it does nothing (the glintbox is the parent's)."""
        if os.getpid() != self.pid_of_owner:
            return
        with self._lock:
            first = not self.closing
            self.closing = True
            dropped = [ticket for ticket, _ in self._writes]
            self._writes.clear()
            self._lock.notify_all()
            written = self._lock.wait_for(lambda: not self._writing or self.ended,
                                          CLOSE_GRACE_SECONDS)
        for ticket in dropped:
            ticket._finish([], CLOSED)
        self._tell()
        if first:
            if written:
                self._end_input()
            else:
                self.kill()
        self._wait_for_end()

    def _wait_for_end(self) -> None:
        with self._lock:
            if self._lock.wait_for(lambda: self.ended, CLOSE_GRACE_SECONDS):
                return
        self.kill()
        with self._lock:
            self._lock.wait_for(lambda: self.ended)
