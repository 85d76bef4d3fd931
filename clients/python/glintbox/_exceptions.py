"""The errors of the glintbox package: glintbox's own failure, output that
breaks the protocol (docs/protocol.md), a detector used after fork(), and a
program that is there but cannot be run."""
from __future__ import annotations

import errno
import signal
from typing import Optional


class GlintboxError(Exception):
    """glintbox ended with a failure.

    status: its exit status: 1 an invocation error (the command line, a frame
    larger than a fixed model input), 2 a runtime failure (the model, the
    runtime, memory); negative: killed by that signal; 0: something else
    ended its input before the Detector was closed. line: its one diagnostic
    line ("glintbox: ..."), or what the client says of why it ended glintbox
    (output that is not a result line), or "" when there is none.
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


class ProtocolError(ValueError):
    """A line that is not a result line as docs/protocol.md defines it.

    kind: "not JSON", "missing key", "wrong type" or "wrong frame"; line: the
    line as it was read (text, the newline removed)."""

    KINDS = ("not JSON", "missing key", "wrong type", "wrong frame")

    def __init__(self, kind: str, line: str, why: str):
        self.kind = kind
        self.line = line
        super().__init__("not a result line ({}: {}): {!r}".format(kind, why, line[:200]))


class ForkedError(RuntimeError):
    """A Detector made before os.fork() was used in the child: its glintbox
    belongs to the parent. Make a Detector in the child."""

    def __init__(self) -> None:
        super().__init__("this glintbox Detector belongs to the process that made it, not to a "
                         "child forked from it: make a new Detector in the child")


class NotFound(FileNotFoundError):
    """A FileNotFoundError (errno ENOENT) that reads as a sentence: "what was
    not found: the path"."""

    def __init__(self, what: str, path: Optional[str] = None):
        super().__init__(errno.ENOENT, what, path)

    def __str__(self) -> str:
        if self.filename is None:
            return str(self.strerror)
        return "{}: {}".format(self.strerror, self.filename)


class CannotRun(PermissionError):
    """A program that is there but cannot be run (its mode bits lost in a
    copy, or a file system mounted noexec); reads as a sentence naming it."""

    def __init__(self, path: str, reason: str):
        super().__init__(errno.EACCES, "cannot run the glintbox program {}: {}".format(
            path, reason), path)

    def __str__(self) -> str:
        return str(self.strerror)
