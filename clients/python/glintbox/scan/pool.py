"""The decoding processes of a scan: a few processes, started once, each
decoding one photo at a time under a memory ceiling of its own and a time
limit per photo. A process that runs out of memory, crashes or overruns costs
its photo only: it is replaced, and the photo gets an error line saying why.
A process that ends before it could decode anything ends the scan (status 2):
no photo is to blame, and none would decode."""
import collections
import select
import time
from typing import Deque, Iterable, Iterator, List, Optional, Protocol, Tuple

from .errors import DecodingFailed
from .limits import DECODE_AHEAD, DECODE_PROCESSES, STOP_CHECK_SECONDS
from .photo_errors import decoder_words
from .walk import Photo
from .worker import Decoder, Job, Outcome, death_text


class StopFlag(Protocol):
    def is_set(self) -> bool: ...


class DecodePool:
    """DECODE_PROCESSES decoding processes, each with its memory ceiling;
    a process that dies or overruns its time is replaced."""

    def __init__(self, memory_mib: int, seconds: float):
        self.memory_mib = memory_mib
        self.seconds = seconds
        self.decoders: List[Optional[Decoder]] = [None] * DECODE_PROCESSES

    def start(self) -> None:
        """Starts every process now (each loads Pillow while the folders are listed)."""
        for index in range(len(self.decoders)):
            self._decoder(index)

    def _decoder(self, index: int) -> Decoder:
        decoder = self.decoders[index]
        if decoder is None:
            try:
                decoder = self.decoders[index] = Decoder(self.memory_mib)
            except OSError as error:
                raise DecodingFailed("cannot start a decoding process: {}".format(
                    error.strerror or error)) from None
        return decoder

    def _idle(self) -> Optional[Decoder]:
        """A process with no photo, started if need be; None when all are busy."""
        for index in range(len(self.decoders)):
            decoder = self._decoder(index)
            if decoder.job is None and decoder.proc.poll() is not None:
                self._retire(decoder, kill=False)  # died between photos: none is to blame
                decoder = self._decoder(index)
            if decoder.job is None:
                return decoder
        return None

    def _retire(self, decoder: Decoder, kill: bool) -> Tuple[int, bytes]:
        """Ends a decoder's process and frees its place: (status, printed)."""
        self.decoders[self.decoders.index(decoder)] = None
        return decoder.end(kill)

    def decode(self, photos: Iterable[Photo], canvas: Optional[Tuple[int, int]], max_side: int,
               stop: StopFlag) -> Iterator[Tuple[Photo, Outcome]]:
        """Yields (photo, (answer, frame)) for the photos, in order: for a
        canvas (width, height) the answer ({"width", "height", "image"}) and
        the BGR frame; for canvas None the photo's size as displayed
        ({"size": [w, h]}, no frame); or {"error": why}. Answers carry
        "bytes" and "mtime_ns" of the file decoded, when it was opened. Ends
        early when stop is set."""
        jobs: Deque[Job] = collections.deque()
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
                outcome = jobs[0].outcome
                if outcome is None:
                    if stop.is_set():
                        return
                    self._wait()
                    continue
                yield jobs.popleft().photo, outcome
        finally:
            for decoder in self.decoders:
                if decoder is not None and decoder.job is not None:
                    self._retire(decoder, kill=True)  # its photo is no longer wanted

    def _wait(self) -> None:
        """Waits a little for answers; ends the processes that died or overran."""
        busy = [d for d in self.decoders if d is not None and d.job is not None]
        soonest = min(d.job.deadline for d in busy if d.job is not None)
        timeout = min(max(soonest - time.monotonic(), 0), STOP_CHECK_SECONDS)
        ready, _, _ = select.select([d.stdout for d in busy], [], [], timeout)
        for decoder in busy:
            job = decoder.job
            assert job is not None
            if decoder.stdout in ready:
                answer = decoder.receive()
                if answer == ({}, b""):  # its photo's time starts now
                    job.deadline = time.monotonic() + self.seconds
                elif answer is not None:
                    job.outcome = answer
                    decoder.job = None
                else:
                    was_ready = decoder.ready
                    status, printed = self._retire(decoder, kill=False)
                    if not was_ready:
                        raise DecodingFailed("a decoding process ended before it could decode "
                                             "a photo: {}".format(decoder_words(printed) or
                                                                  death_text(status, b"",
                                                                             self.memory_mib)))
                    job.outcome = {"error": death_text(status, printed, self.memory_mib)}, b""
            elif time.monotonic() >= job.deadline:
                self._retire(decoder, kill=True)
                job.outcome = {"error": "decoding took longer than {:g} s".format(
                    self.seconds)}, b""

    def close(self) -> None:
        for decoder in self.decoders:  # all told at once, so that they end together
            if decoder is not None and decoder.job is None:
                decoder.close_input()
        for decoder in self.decoders:
            if decoder is not None:
                self._retire(decoder, kill=decoder.job is not None)
