"""The decoding processes of a scan: a few processes, started once, each
decoding one photo at a time under a memory ceiling of its own and a time
limit per photo (photos.py --serve). A process that runs out of memory,
crashes or overruns costs its photo only: it is replaced, and the photo gets
an error line saying why."""
import collections
import contextlib
import fcntl
import json
import os
import select
import signal
import struct
import subprocess
import sys
import time

from . import photos
from .output import write_all

# Photos decoded ahead of glintbox, and the processes decoding them. On the
# 2-core machine the scan of 264 photos took as long as glintbox alone on the
# same frames (decoding is hidden); 1 and 2 decoders were within the noise there.
DECODE_PROCESSES = min(2, os.cpu_count() or 1)
DECODE_AHEAD = 4
# Each decoding process's address space. 1024 MiB: two of them (2 GiB) and
# glintbox at the largest canvas (0.8 GB) fit a 4 GiB job. A 12-megapixel
# phone JPEG takes under 100 MB, a PNG of Pillow's largest size (179 million
# pixels) 0.73 GB; Python with Pillow takes 30 MB before any photo.
DEFAULT_DECODE_MEMORY_MIB = 1024
LEAST_DECODE_MEMORY_MIB = 64
# The slowest photos measured took 7.7 s (a 179-megapixel WebP) and 6.0 s
# (PNG); a minute leaves room for a slow or busy machine and still bounds a
# photo that never ends (a read that hangs).
DEFAULT_DECODE_SECONDS = 60
# A decoding process's start (Python and Pillow load in 0.1-0.3 s) is not
# counted in its first photo's time; one that is not ready after this is not.
DECODER_START_SECONDS = 30
# How often a decoding wait looks at a stop request (Ctrl-C, SIGTERM).
STOP_CHECK_SECONDS = 0.1
# A decoder's answer pipe: a 640 x 640 frame (1.2 MB) in two reads rather than 19.
ANSWER_PIPE_BYTES = 1 << 20
# Signals that mean a process crashed rather than was killed from outside.
CRASH_SIGNALS = (signal.SIGSEGV, signal.SIGBUS, signal.SIGFPE, signal.SIGILL, signal.SIGABRT)
# What a process that ran out of memory prints (Python, glibc, libjpeg, C++).
MEMORY_WORDS = (b"MemoryError", b"Cannot allocate memory", b"out of memory",
                b"Insufficient memory", b"bad_alloc")


class DecodingFailed(Exception):
    """A decoding process could not be started."""


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal {}".format(number)


def read_exact(fd, count):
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


def death_text(status, printed, memory_mib):
    """The error of a photo whose decoding process died, from its status and
    what it printed."""
    if any(word in printed for word in MEMORY_WORDS):
        return photos.memory_text(memory_mib << 20)
    if status < 0 and -status in CRASH_SIGNALS:
        text = "decoding crashed ({})".format(signal_name(-status))
    elif status < 0:
        text = "the decoding process was killed by {}".format(signal_name(-status))
    else:
        text = "the decoding process exited with status {}".format(status)
    return photos.with_decoder_words(text, printed)


class Job:
    """One photo given to a decoding process, and what came of it."""

    def __init__(self, photo, canvas, max_side):
        self.photo = photo
        self.canvas = canvas
        self.max_side = max_side
        self.deadline = None
        self.outcome = None  # (answer, frame bytes) or an error text


class Decoder:
    """One decoding process (photos.py --serve) and the job it is on.
    Its standard error is a memory file the scan reads when it dies."""

    def __init__(self, memory_mib):
        self.capture = os.memfd_create("glintbox-scan-decoder", os.MFD_CLOEXEC)
        try:
            self.proc = subprocess.Popen(
                [sys.executable, photos.__file__, "--serve", str(memory_mib)],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.capture, bufsize=0)
        except OSError:
            os.close(self.capture)
            raise
        with contextlib.suppress(OSError):
            fcntl.fcntl(self.proc.stdout.fileno(), fcntl.F_SETPIPE_SZ, ANSWER_PIPE_BYTES)
        self.ready = False  # it says when it is, with an empty answer
        self.job = None

    def send(self, job, seconds):
        self.job = job
        job.deadline = time.monotonic() + seconds + (0 if self.ready else DECODER_START_SECONDS)
        request = {"path": job.photo.path, "max_side": job.max_side, "canvas": job.canvas}
        try:
            write_all(self.proc.stdin.fileno(), json.dumps(request).encode() + b"\n")
        except OSError:
            pass  # it has died: reading its answer finds out how

    def receive(self):
        """(answer, frame bytes) for the current job, {} when the process has
        just become ready, or None when it died."""
        fd = self.proc.stdout.fileno()
        head = read_exact(fd, 4)
        body = head and read_exact(fd, struct.unpack(">I", head)[0])
        if body is None:
            return None
        if not body:
            self.ready = True
            return {}
        answer = json.loads(body)
        frame = read_exact(fd, answer["frame"]) if "frame" in answer else b""
        return None if frame is None else (answer, frame)

    def end(self, kill):
        """Ends the process (at once when kill, else it is ending by itself):
        (its status, what it printed)."""
        with contextlib.suppress(OSError):
            self.proc.stdin.close()
        if not kill:
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.proc.wait(timeout=5)
        if self.proc.poll() is None:
            self.proc.kill()
        status = self.proc.wait()
        printed = os.pread(self.capture, 16384, 0)
        self.proc.stdout.close()
        os.close(self.capture)
        return status, printed


class DecodePool:
    """DECODE_PROCESSES decoding processes, each with its memory ceiling;
    a process that dies or overruns its time is replaced."""

    def __init__(self, memory_mib, seconds):
        self.memory_mib = memory_mib
        self.seconds = seconds
        self.decoders = [None] * DECODE_PROCESSES

    def start(self):
        """Starts every process now (each loads Pillow while the folders are listed)."""
        for index in range(len(self.decoders)):
            self._decoder(index)

    def _decoder(self, index):
        if self.decoders[index] is None:
            try:
                self.decoders[index] = Decoder(self.memory_mib)
            except OSError as error:
                raise DecodingFailed("cannot start a decoding process: {}".format(
                    error.strerror or error)) from None
        return self.decoders[index]

    def _idle(self):
        """A process with no photo, started if need be; None when all are busy."""
        for index in range(len(self.decoders)):
            decoder = self._decoder(index)
            if decoder.job is None and decoder.proc.poll() is not None:
                self._retire(decoder, kill=False)  # died between photos: none is to blame
                decoder = self._decoder(index)
            if decoder.job is None:
                return decoder
        return None

    def _retire(self, decoder, kill):
        """Ends a decoder's process and frees its place: (status, printed)."""
        self.decoders[self.decoders.index(decoder)] = None
        return decoder.end(kill)

    def decode(self, photos, canvas, max_side, stop):
        """Yields (photo, outcome) for the photos, in order: the answer and the
        BGR frame for a canvas (width, height), the photo's size as displayed
        for canvas None ({"size": [w, h]}, no frame), or an error text. Ends
        early when stop is set."""
        jobs = collections.deque()
        todo = collections.deque(photos)
        try:
            while True:
                while todo and len(jobs) < DECODE_AHEAD:
                    decoder = self._idle()
                    if decoder is None:
                        break
                    jobs.append(Job(todo.popleft(), canvas, max_side))
                    decoder.send(jobs[-1], self.seconds)
                if not jobs:
                    return
                if jobs[0].outcome is None:
                    if stop.is_set():
                        return
                    self._wait()
                    continue
                job = jobs.popleft()
                yield job.photo, job.outcome
        finally:
            for decoder in self.decoders:
                if decoder is not None and decoder.job is not None:
                    self._retire(decoder, kill=True)  # its photo is no longer wanted

    def _wait(self):
        """Waits a little for answers; ends the processes that died or overran."""
        busy = [d for d in self.decoders if d is not None and d.job is not None]
        soonest = min(d.job.deadline for d in busy)
        timeout = min(max(soonest - time.monotonic(), 0), STOP_CHECK_SECONDS)
        ready, _, _ = select.select([d.proc.stdout for d in busy], [], [], timeout)
        for decoder in busy:
            job = decoder.job
            if decoder.proc.stdout in ready:
                answer = decoder.receive()
                if answer == {}:  # its photo's time starts now
                    job.deadline = time.monotonic() + self.seconds
                elif answer is not None:
                    job.outcome = answer if "error" not in answer[0] else answer[0]["error"]
                    decoder.job = None
                else:
                    status, printed = self._retire(decoder, kill=False)
                    job.outcome = death_text(status, printed, self.memory_mib)
            elif time.monotonic() >= job.deadline:
                self._retire(decoder, kill=True)
                job.outcome = "decoding took longer than {:g} s".format(self.seconds)

    def close(self):
        for decoder in self.decoders:  # all told at once, so that they end together
            if decoder is not None and decoder.job is None:
                with contextlib.suppress(OSError):
                    decoder.proc.stdin.close()
        for decoder in self.decoders:
            if decoder is not None:
                self._retire(decoder, kill=decoder.job is not None)
