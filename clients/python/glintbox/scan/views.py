"""The views of a photo that glintbox is shown, and how their faces become
the photo's: the planning and the merging that the scan and
glintbox.find_faces share.

Every effort starts with the whole photo fitted into the canvas (the scan's
view since its start). Finer views are canvas-size tiles of the photo at a
larger scale, overlapping so that a face of up to OVERLAP pixels lies whole
in one of them; a face cut by a tile's inner edge is left to the view that
holds it whole, and a face larger than a tile comes from the whole view.
Their scales follow from the canvas, not from the photo's own size: a level
is the whole view's scale times a factor (never more than MOST_ENLARGED times
the photo's size), so a 48-megapixel photo gets as many tiles as a 1-megapixel
one. Measured on 200 labelled photos (bench/faces_found.py, docs/scanning.md):

    fast      the whole view only: one frame
    normal    the whole view, then finer views only where they pay: when it
              shows a crowd (CROWDED faces or more) or a face smaller than
              SMALL_FACE pixels, the fine level's tiles around its small faces;
              when it shows no face at all, the probe level's tiles, and the
              fine level's around the small faces they show
    thorough  the whole view, all of the probe level's tiles and all of the
              fine level's

All the faces found are merged as glintbox merges one frame's (merging.py):
best score first, a box dropped when it overlaps a better one by more than
--nms; finding.py runs the stages.
"""
import math
from typing import List, NamedTuple, Optional, Sequence, Tuple

from .geometry import fit_size

EFFORTS = ("fast", "normal", "thorough")
DEFAULT_EFFORT = "normal"
# The probe level (the photo about at its own size on a 1024 px photo and a
# 640 canvas: 4 tiles) and the fine level (2x: 12 tiles). On the dev set,
# all of the fine level's tiles found 84% of the faces 16-32 px high against
# 38% for the whole view; the probe level alone 63%; 3x the whole view 2.5x
# the frames for 2 points of parade AP more.
PROBE_FACTOR = 1.6
FINE_FACTOR = 3.2
# Enlarging beyond twice the photo's own size shows the model nothing new.
MOST_ENLARGED = 2.0
# A level not this much finer than the whole view adds nothing.
LEAST_GAIN = 1.25
# Tiles overlap by a fifth of the canvas (128 px at 640): a face up to that
# size lies whole in one of them.
OVERLAP = 0.2
# A box this close to a tile's inner edge (view pixels) is taken as cut there.
EDGE = 2.0
# normal's signs that finer views pay, in the whole view's pixels: a crowd,
# a face too small to trust that all were seen, and the faces around which
# smaller ones are looked for (within REGION_GROWTH face heights).
CROWDED = 8
SMALL_FACE = 24.0
REGION_FACE = 32.0
REGION_GROWTH = 4.0
# The most frames one photo can take: 1 whole, 4 probe and 16 fine tiles for
# a square photo; more never happens, and a plan that would is cut short.
MOST_FRAMES = 24

# A face in photo pixels: x, y, w, h, score.
Box = Tuple[float, float, float, float, float]


class View(NamedTuple):
    """One frame: the photo scaled by scale (view pixels per photo pixel) to
    scaled_width x scaled_height, and the window of it at left, top, of
    width x height, at the canvas's top-left."""
    scale: float
    scaled_width: int
    scaled_height: int
    left: int
    top: int
    width: int
    height: int


def whole_view(width: int, height: int, canvas: int) -> View:
    """The whole photo fitted into the canvas, as the scan has always sent it."""
    fitted = fit_size(width, height, canvas)
    return View(fitted[0] / width, fitted[0], fitted[1], 0, 0, fitted[0], fitted[1])


def level_scale(width: int, height: int, canvas: int, factor: float) -> Optional[float]:
    """The scale of a level factor times finer than the whole view; None
    when it would not be finer enough to add anything."""
    whole = whole_view(width, height, canvas).scale
    scale = min(whole * factor, MOST_ENLARGED)
    return scale if scale >= whole * LEAST_GAIN else None


def _starts(length: int, canvas: int) -> List[int]:
    """Where tiles of canvas begin along length, evenly, overlapping by at
    least OVERLAP of the canvas, the last one ending at the edge."""
    if length <= canvas:
        return [0]
    step = canvas - round(canvas * OVERLAP)
    count = math.ceil((length - canvas) / step) + 1
    return [round(k * (length - canvas) / (count - 1)) for k in range(count)]


Region = Tuple[float, float, float, float]  # x0, y0, x1, y1 in photo pixels


def tiles(width: int, height: int, canvas: int, scale: float,
          regions: Optional[Sequence[Region]] = None) -> List[View]:
    """The tiles of the photo at scale, row by row; with regions, only those
    that meet one of them."""
    scaled = max(1, round(width * scale)), max(1, round(height * scale))
    found = []
    for top in _starts(scaled[1], canvas):
        for left in _starts(scaled[0], canvas):
            view = View(scale, scaled[0], scaled[1], left, top, min(canvas, scaled[0] - left),
                        min(canvas, scaled[1] - top))
            if regions is None or any(_meets(view, region) for region in regions):
                found.append(view)
    return found


def _meets(view: View, region: Region) -> bool:
    x0, y0, x1, y1 = (value * view.scale for value in region)
    return not (x1 <= view.left or x0 >= view.left + view.width or y1 <= view.top
                or y0 >= view.top + view.height)


def regions_around(boxes: Sequence[Box], whole_scale: float) -> List[Region]:
    """Where smaller faces are looked for: around each face smaller than
    REGION_FACE in the whole view, REGION_GROWTH of its heights each way."""
    found = []
    for x, y, w, h, _ in boxes:
        if h * whole_scale < REGION_FACE:
            grow = REGION_GROWTH * h
            found.append((x - grow, y - grow, x + w + grow, y + h + grow))
    return found


def next_views(effort: str, stage: str, width: int, height: int, canvas: int,
               boxes: Sequence[Box]) -> Tuple[str, List[View]]:
    """After the views of stage ("whole", "probe"; their faces: boxes, in
    photo pixels), the next stage's name and its views; no views: done."""
    if effort == "fast":
        return "done", []
    probe = level_scale(width, height, canvas, PROBE_FACTOR)
    fine = level_scale(width, height, canvas, FINE_FACTOR)
    if effort == "thorough":
        if stage != "whole":
            return "done", []
        views = [] if probe is None else tiles(width, height, canvas, probe)
        if fine is not None:
            views += tiles(width, height, canvas, fine)
        return "all", views[:MOST_FRAMES - 1]
    whole_scale = whole_view(width, height, canvas).scale
    if stage == "whole" and not boxes:
        if probe is not None:
            return "probe", tiles(width, height, canvas, probe)[:MOST_FRAMES - 1]
        return "done", []
    if stage == "whole":
        heights = [box[3] * whole_scale for box in boxes]
        if len(boxes) < CROWDED and min(heights) >= SMALL_FACE:
            return "done", []
    elif stage != "probe" or not boxes:
        return "done", []
    regions = regions_around(boxes, whole_scale)
    if fine is None or not regions:
        return "done", []
    return "fine", tiles(width, height, canvas, fine, regions)[:MOST_FRAMES - 5]
