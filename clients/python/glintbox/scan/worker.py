"""A decoding process as the scan sees it (its own code: decoder.py): started
deaf to the stop signals, given one photo at a time, its answer read, ended;
and what a photo is told when its process died under it."""
import contextlib
import fcntl
import json
import os
import signal
import struct
import subprocess
import sys
import threading
import time
from typing import Any, Dict, Optional, Tuple

from .deaf import stop_signals_blocked
from .limits import DECODER_START_SECONDS
from .photo_errors import memory_text, with_decoder_words
from .walk import Photo

# A decoder's answer pipe: a 640 x 640 frame (1.2 MB) in two reads rather than 19.
ANSWER_PIPE_BYTES = 1 << 20
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)  # Linux's; Python names it from 3.10
# Signals that mean a process crashed rather than was killed from outside.
CRASH_SIGNALS = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT)
# What a process that ran out of memory prints (Python, glibc, libjpeg, C++).
MEMORY_WORDS = (b"MemoryError", b"Cannot allocate memory", b"out of memory",
                b"Insufficient memory", b"bad_alloc")
# The decoding module, run as `-m` runs it but isolated (-I): with the scan's
# own module path, never the current folder's files, which may shadow modules.
_START = ("import json, runpy, sys; sys.path[:] = json.loads(sys.argv.pop(1)); "
          "runpy.run_module('glintbox.scan.decoder', run_name='__main__', alter_sys=True)")

# (answer, frame): the decoder's answer (with "error" when the photo cannot
# be read; "bytes" and "mtime_ns" of the file it opened, when it did).
Outcome = Tuple[Dict[str, Any], bytes]


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal {}".format(number)


def read_exact(fd: int, count: int) -> Optional[bytearray]:
    """count bytes from fd, or None when it ends first."""
    data = bytearray(count)
    view = memoryview(data)
    got = 0
    while got < count:
        step = os.readv(fd, [view[got:]])
        if step == 0:
            return None
        got += step
    return data


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def death_text(status: int, printed: bytes, memory_mib: int) -> str:
    """The error of a photo whose decoding process died, from its status and
    what it printed."""
    if any(word in printed for word in MEMORY_WORDS):
        return memory_text(memory_mib << 20)
    if status < 0 and -status in CRASH_SIGNALS:
        text = "decoding crashed ({})".format(signal_name(-status))
    elif status < 0:
        text = "the decoding process was killed by {}".format(signal_name(-status))
    else:
        text = "the decoding process exited with status {}".format(status)
    return with_decoder_words(text, printed)


class Job:
    """One request for a photo (decoder.py says what a request is), and what
    came of it: outcome is (answer, payload), the answer an "error" when the
    photo could not be read or its decoding process died or overran."""

    def __init__(self, photo: Photo, request: Dict[str, Any]):
        self.photo = photo
        self.request = request
        self.deadline = 0.0
        self.outcome: Optional[Outcome] = None
        self.done = threading.Event()

    def finish(self, outcome: Optional[Outcome]) -> None:
        """outcome None: the job was given up (the scan stops)."""
        self.outcome = outcome
        self.done.set()


class Decoder:
    """One decoding process and the job it is on. Its standard error is a
    memory file the scan reads when it dies."""

    def __init__(self, memory_mib: int):
        self.capture = os.memfd_create("glintbox-scan-decoder", os.MFD_CLOEXEC)
        try:
            with stop_signals_blocked():
                self.proc = subprocess.Popen(
                    [sys.executable, "-I", "-c", _START, json.dumps(sys.path), str(memory_mib)],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.capture,
                    bufsize=0)
        except OSError:
            os.close(self.capture)
            raise
        self.stdin: Any = self.proc.stdin
        self.stdout: Any = self.proc.stdout
        with contextlib.suppress(OSError):
            fcntl.fcntl(self.stdout.fileno(), F_SETPIPE_SZ, ANSWER_PIPE_BYTES)
        self.ready = False  # it says when it is, with an empty answer
        self.job: Optional[Job] = None

    def send(self, job: Job, seconds: float) -> None:
        self.job = job
        job.deadline = time.monotonic() + seconds + (0 if self.ready else DECODER_START_SECONDS)
        request = dict(job.request, path=job.photo.path)
        try:
            write_all(self.stdin.fileno(), json.dumps(request).encode() + b"\n")
        except OSError:
            pass  # it has died: reading its answer finds out how

    def receive(self) -> Optional[Outcome]:
        """(answer, its payload of frames) for the current job, ({}, b"")
        when the process has just become ready, or None when it died."""
        fd = self.stdout.fileno()
        head = read_exact(fd, 4)
        body = head and read_exact(fd, struct.unpack(">I", head)[0])
        if body is None:
            return None
        if not body:
            self.ready = True
            return {}, b""
        answer = json.loads(body)
        payload = read_exact(fd, answer.get("payload", 0))
        return None if payload is None else (answer, bytes(payload))

    def close_input(self) -> None:
        """Ends its input: it ends once its photo, if any, is answered."""
        with contextlib.suppress(OSError):
            self.stdin.close()

    def end(self, kill: bool) -> Tuple[int, bytes]:
        """Ends the process (at once when kill, else it is ending by itself):
        (its status, what it printed)."""
        self.close_input()
        if not kill:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=5)
        if self.proc.poll() is None:
            self.proc.kill()
        status = self.proc.wait()
        printed = os.pread(self.capture, 16384, 0)
        self.stdout.close()
        os.close(self.capture)
        return status, printed
