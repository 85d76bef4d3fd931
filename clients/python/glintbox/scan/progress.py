"""The progress line on standard error (when it is a terminal): photos
done/total, the frames glintbox answered for them, the rate and, once it
means something, the time left, counted in frames: a photo seen in many views
costs many frames."""
import time
from typing import Callable, Optional

from .messages import PROGRAM, say

PROGRESS_SECONDS = 0.25
# The first photo carries the start of glintbox and of the decoding processes:
# an estimate from it said 2:15 left of a scan that had 12 s left (200 photos
# of 1024 px), 26 s after 7 photos. The time left is shown once this many
# photos and seconds have passed since the first line, from the rate since
# then (there: 5 s shown, 7 s left, after 2 s).
SETTLE_PHOTOS = 5
SETTLE_SECONDS = 2.0


def clock(seconds: float) -> str:
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    return "{}:{:02d}:{:02d}".format(hours, *divmod(rest, 60)) if hours else \
        "{}:{:02d}".format(*divmod(rest, 60))


class Progress:
    """done/total, photos/s and time left on one terminal line of stderr."""

    def __init__(self, total: int, enabled: bool,
                 now: Callable[[], float] = time.monotonic):
        self.total = total
        self.enabled = enabled
        self.now = now
        self.done = 0
        self.frames = 0
        self.start = now()
        self.first: Optional[float] = None  # when the first photo was done
        self.first_frames = 0  # the frames it took
        self.last = 0.0
        self.shown = False

    def text(self, now: float) -> str:
        """The progress line at time now."""
        rate = self.done / max(now - self.start, 1e-6)
        if self.done >= self.total:
            left = "0:00 left"
        elif (self.first is not None and self.done - 1 >= SETTLE_PHOTOS
              and now - self.first >= SETTLE_SECONDS):
            # The frames still to come at the mean per photo so far, at the
            # rate of frames since the first photo.
            per_frame = (now - self.first) / max(self.frames - self.first_frames, 1)
            to_come = (self.total - self.done) * self.frames / self.done
            left = "{} left".format(clock(to_come * per_frame))
        else:
            left = "time left: estimating"
        return "{}: {}/{} photos, {} frame{}, {:.1f} photos/s, {}".format(
            PROGRAM, self.done, self.total, self.frames, "" if self.frames == 1 else "s", rate,
            left)

    def step(self, frames: int = 1) -> None:
        self.done += 1
        self.frames += frames
        now = self.now()
        if self.first is None:
            self.first = now
            self.first_frames = self.frames
        if self.enabled and (now - self.last >= PROGRESS_SECONDS or self.done == self.total):
            self.last = now
            say("\r\033[K" + self.text(now))
            self.shown = True

    def clear(self) -> None:
        if self.shown:
            say("\r\033[K")
            self.shown = False

    def finish(self, skipped: int) -> None:
        if self.enabled:
            self.clear()
            elapsed = self.now() - self.start
            say("{}: {} photos in {} ({:.1f} photos/s, {} frames){}\n".format(
                PROGRAM, self.done, clock(elapsed), self.done / max(elapsed, 1e-6), self.frames,
                ", {} already done".format(skipped) if skipped else ""))
