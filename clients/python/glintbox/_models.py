"""What glintbox answers, as the package gives it: Face and Result."""
from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, List, Tuple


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
