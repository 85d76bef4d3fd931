"""The decoding processes of a scan: a few processes, started once, each
decoding one request at a time under a memory ceiling of its own and a time
limit per request. A process that runs out of memory, crashes or overruns
costs its photo only: it is replaced, and the request's answer says why. A
process that ends before it could decode anything ends the scan (status 2):
no photo is to blame, and none would decode.

Requests come from any thread (submit); a thread of the pool's own hands
them to the processes in the order they came and reads the answers."""
import collections
import os
import select
import threading
import time
from typing import Any, Deque, Dict, List, Optional, Protocol, Tuple

from .errors import DecodingFailed
from .limits import DECODE_PROCESSES, STOP_CHECK_SECONDS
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
        self._lock = threading.Lock()
        self._queue: Deque[Job] = collections.deque()  # submitted, not yet given out
        self._failure: Optional[DecodingFailed] = None
        self._closing = False
        self._wake_read, self._wake_write = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True, name="decoding pool")

    def start(self) -> None:
        """Starts every process now (each loads Pillow while the folders are
        listed), then the pool's thread."""
        for index in range(len(self.decoders)):
            self._decoder(index)
        self._thread.start()

    # ---------------------------------------------------------------- callers

    def submit(self, photo: Photo, request: Dict[str, Any]) -> Job:
        job = Job(photo, request)
        with self._lock:
            if self._failure is not None or self._closing:
                job.finish(None)
                return job
            self._queue.append(job)
        os.write(self._wake_write, b".")
        return job

    def wait(self, job: Job, stop: StopFlag) -> Optional[Outcome]:
        """The job's outcome, or None when stop was set first. Raises
        DecodingFailed when the pool cannot decode at all."""
        while not job.done.wait(STOP_CHECK_SECONDS):
            if stop.is_set():
                return None
        if job.outcome is None and self._failure is not None:
            raise self._failure
        return job.outcome

    def close(self) -> None:
        """Ends every process: at once those still decoding (their photos are
        no longer wanted), the others once their input ends."""
        with self._lock:
            self._closing = True
        os.write(self._wake_write, b".")
        if self._thread.is_alive():
            self._thread.join()
        for decoder in self.decoders:  # all told at once, so that they end together
            if decoder is not None and decoder.job is None:
                decoder.close_input()
        for index, decoder in enumerate(self.decoders):
            if decoder is not None:
                self.decoders[index] = None
                _, _ = decoder.end(kill=decoder.job is not None)
        os.close(self._wake_read)
        os.close(self._wake_write)

    # ---------------------------------------------------------------- the pool's thread

    def _decoder(self, index: int) -> Decoder:
        decoder = self.decoders[index]
        if decoder is None:
            try:
                decoder = self.decoders[index] = Decoder(self.memory_mib)
            except OSError as error:
                raise DecodingFailed("cannot start a decoding process: {}".format(
                    error.strerror or error)) from None
        return decoder

    def _retire(self, decoder: Decoder, kill: bool) -> Tuple[int, bytes]:
        """Ends a decoder's process and frees its place: (status, printed)."""
        self.decoders[self.decoders.index(decoder)] = None
        return decoder.end(kill)

    def _serve(self) -> None:
        try:
            while True:
                with self._lock:
                    if self._closing:
                        leftover = list(self._queue)
                        self._queue.clear()
                        break
                self._hand_out()
                self._wait()
        except DecodingFailed as failure:
            with self._lock:
                self._failure = failure
                leftover = list(self._queue)
                self._queue.clear()
            leftover += [d.job for d in self.decoders if d is not None and d.job is not None]
        for job in leftover:
            job.finish(None)

    def _hand_out(self) -> None:
        """Gives queued jobs to the processes with none, in order."""
        for index in range(len(self.decoders)):
            decoder = self._decoder(index)
            if decoder.job is None and decoder.proc.poll() is not None:
                self._retire(decoder, kill=False)  # died between photos: none is to blame
                decoder = self._decoder(index)
            if decoder.job is None:
                with self._lock:
                    if not self._queue:
                        return
                    job = self._queue.popleft()
                decoder.send(job, self.seconds)

    def _wait(self) -> None:
        """Waits a little for answers and new jobs; ends the processes that
        died or overran."""
        busy = [d for d in self.decoders if d is not None and d.job is not None]
        deadlines = [d.job.deadline for d in busy if d.job is not None]
        timeout = STOP_CHECK_SECONDS if not deadlines else \
            min(max(min(deadlines) - time.monotonic(), 0), STOP_CHECK_SECONDS)
        ready, _, _ = select.select([d.stdout for d in busy] + [self._wake_read], [], [],
                                    timeout)
        if self._wake_read in ready:
            os.read(self._wake_read, 4096)
        for decoder in busy:
            job = decoder.job
            assert job is not None
            if decoder.stdout in ready:
                answer = decoder.receive()
                if answer == ({}, b""):  # its request's time starts now
                    job.deadline = time.monotonic() + self.seconds
                elif answer is not None:
                    decoder.job = None
                    job.finish(answer)
                else:
                    was_ready = decoder.ready
                    status, printed = self._retire(decoder, kill=False)
                    if not was_ready:
                        job.finish(None)
                        raise DecodingFailed("a decoding process ended before it could decode "
                                             "a photo: {}".format(decoder_words(printed) or
                                                                  death_text(status, b"",
                                                                             self.memory_mib)))
                    job.finish(({"error": death_text(status, printed, self.memory_mib)}, b""))
            elif time.monotonic() >= job.deadline:
                self._retire(decoder, kill=True)
                job.finish(({"error": "decoding took longer than {:g} s".format(
                    self.seconds)}, b""))
