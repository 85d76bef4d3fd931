"""One photo's faces at an effort: the stages views.py plans, each shown to
glintbox, their boxes merged (merging.py). The scan (photo_scan.py, through
the decoding processes) and glintbox.find_faces (in the calling process)
share this loop and differ only in how a view is shown."""
from typing import Callable, List, Optional, Sequence, Tuple

from .. import Face
from .merging import boxes_in_view, merge
from .views import PROBE_FACTOR, Box, View, level_scale, next_views, tiles, whole_view


# Shows views of the photo to glintbox: their faces in order, or None when
# they could not be made (the photo then keeps the faces it has).
ShowViews = Callable[[List[View]], Optional[List[List[Face]]]]


def coarser(views: Sequence[View], width: int, height: int, canvas: int) -> List[View]:
    """The probe level's tiles over what finer views covered; none when they
    were no finer (a view that cannot be had at the probe level is not
    tried again)."""
    probe = level_scale(width, height, canvas, PROBE_FACTOR)
    if probe is None or views[0].scale <= probe:
        return []
    covered = [(v.left / v.scale, v.top / v.scale, (v.left + v.width) / v.scale,
                (v.top + v.height) / v.scale) for v in views]
    return tiles(width, height, canvas, probe, covered)


def find_on_photo(effort: str, width: int, height: int, canvas: int, nms: float,
                  whole_faces: Sequence[Face], show: ShowViews) -> Tuple[Optional[List[Box]], int]:
    """The stages after the whole view: (the merged boxes, or None when no
    finer view was shown; the frames shown after the whole view)."""
    whole = whole_view(width, height, canvas)
    boxes = boxes_in_view(whole_faces, whole, canvas)
    stage, frames, shown = "whole", 0, False
    while True:
        stage, views = next_views(effort, stage, width, height, canvas, boxes)
        if not views:
            break
        answers = show(views)
        if answers is None:  # too large or too slow to decode at that scale: a coarser one
            views = coarser(views, width, height, canvas)
            answers = show(views) if views else None
        if answers is None:
            break
        frames += len(views)
        shown = True
        for view, faces in zip(views, answers):
            boxes += boxes_in_view(faces, view, canvas)
    return (merge(boxes, nms) if shown else None), frames
