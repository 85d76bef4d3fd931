"""The glintbox program as a channel: started with pipes, frames written to
its input, its result lines read and checked (docs/protocol.md), its stderr
line kept, and its end reaped and turned into an error when it failed."""
from __future__ import annotations

import errno
import os
import subprocess
import threading
from typing import Any, List, Optional

from .._exceptions import CannotRun, GlintboxError, ProtocolError
from .._protocol import parse_result_line
from .base import Channel


class ProcessChannel(Channel):
    """One running glintbox: command is its command line."""

    def __init__(self, command: List[str], width: int, height: int):
        super().__init__()
        self.program = command[0]
        try:
            self.popen: Any = subprocess.Popen(command, stdin=subprocess.PIPE,
                                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except PermissionError as error:
            raise CannotRun(self.program, error.strerror or str(error)) from None
        except OSError as error:
            if error.errno == errno.ENOEXEC:  # there, but not a program for this system
                raise CannotRun(self.program, error.strerror or str(error)) from None
            raise
        self.pid = self.popen.pid
        self._stdin_fd = self.popen.stdin.fileno()
        self._bad_line: Optional[ProtocolError] = None
        self._stderr_text: List[bytes] = []
        self._stderr_reader = threading.Thread(target=self._read_stderr, daemon=True,
                                               name="glintbox stderr")
        self._reader = threading.Thread(target=self._read_lines, daemon=True,
                                        name="glintbox results")
        self._start(width, height)
        self._stderr_reader.start()
        self._reader.start()

    def _write_frame(self, data: memoryview) -> None:
        while data:
            data = data[os.write(self._stdin_fd, data):]

    def _end_input(self) -> None:
        try:
            self.popen.stdin.close()
        except OSError:
            pass

    def _kill(self) -> None:
        if self.popen.poll() is None:
            try:
                self.popen.kill()
            except OSError:
                pass

    def _forked_away(self) -> None:
        # The child holds copies of glintbox's pipes: with them open, glintbox
        # would not see its input end when the parent closes it. /dev/null
        # takes their numbers, so the file objects still close something.
        null = os.open(os.devnull, os.O_RDWR)
        for pipe in (self.popen.stdin, self.popen.stdout, self.popen.stderr):
            try:
                os.dup2(null, pipe.fileno())
            except (OSError, ValueError):
                pass
        os.close(null)

    def _read_stderr(self) -> None:
        self._stderr_text.append(self.popen.stderr.read())
        self.popen.stderr.close()

    def _read_lines(self) -> None:
        for raw in self.popen.stdout:
            number = self.next_number()
            line = raw[:-1] if raw.endswith(b"\n") else raw
            try:
                if number is None:
                    raise ProtocolError("wrong frame", line.decode("utf-8", "replace"),
                                        "a line when no frame was waiting for one")
                faces = parse_result_line(line, number, self.width, self.height)
            except ProtocolError as bad:
                self._bad_line = bad
                self.kill()
                break
            self._answer(faces)
        self.popen.stdout.close()
        status = self.popen.wait()
        self._stderr_reader.join()
        lines = b"".join(self._stderr_text).decode(errors="replace").strip().splitlines()
        line = lines[-1].strip() if lines else ""
        error: Optional[GlintboxError] = None
        if self._bad_line is not None:
            error = GlintboxError(status, "{} wrote a line that is {}".format(
                self.program, self._bad_line))
        elif (status != 0 and not self.killed) or not self.closing:
            # glintbox ends by itself only on a failure; status 0 here means
            # something else ended its input.
            error = GlintboxError(status, line)
        self._end(error)
