"""The faces of a photo's views as its own: each view's boxes mapped back to
the photo, without those a view cut at its inner edge, and all of them
merged as glintbox merges one frame's (best score first, a box dropped when
it overlaps a better one by more than --nms)."""
from typing import Dict, List, Sequence, Tuple

from .. import Face
from .views import EDGE, Box, View


def boxes_in_view(faces: Sequence[Face], view: View, canvas: int) -> List[Box]:
    """glintbox's faces on a view's frame as boxes in photo pixels, without
    those cut by the view's inner edges (the edges that are not the photo's)."""
    found = []
    for face in faces:
        x, y = face.x * canvas, face.y * canvas
        w, h = face.w * canvas, face.h * canvas
        if ((view.left > 0 and x < EDGE) or (view.top > 0 and y < EDGE)
                or (view.left + view.width < view.scaled_width and x + w > view.width - EDGE)
                or (view.top + view.height < view.scaled_height
                    and y + h > view.height - EDGE)):
            continue
        found.append(((x + view.left) / view.scale, (y + view.top) / view.scale,
                      w / view.scale, h / view.scale, face.score))
    return found


def overlap(a: Box, b: Box) -> float:
    """Intersection over union, as glintbox computes it."""
    width = max(0.0, min(a[0] + a[2], b[0] + b[2]) - max(a[0], b[0]))
    height = max(0.0, min(a[1] + a[3], b[1] + b[3]) - max(a[1], b[1]))
    inter = width * height
    union = a[2] * a[3] + b[2] * b[3] - inter
    return inter / union if union > 0 else 0.0


def merge(boxes: Sequence[Box], nms: float) -> List[Box]:
    """Best score first; a box overlapping a kept one by more than nms goes
    (ties keep the order given: the whole view's first). Kept boxes are
    filed by the cells of a grid they cover, so each box is compared with
    its neighbours only: 30,000 boxes take 1 s, not hours."""
    ordered = sorted(boxes, key=lambda b: -b[4])
    if not ordered:
        return []
    cell = max(1.0, sorted(b[3] for b in ordered)[len(ordered) // 2] * 2)
    grid: Dict[Tuple[int, int], List[Box]] = {}
    kept: List[Box] = []
    for box in ordered:
        cells = [(cx, cy) for cx in range(int(box[0] // cell), int((box[0] + box[2]) // cell) + 1)
                 for cy in range(int(box[1] // cell), int((box[1] + box[3]) // cell) + 1)]
        near = {id(other): other for c in cells for other in grid.get(c, ())}
        if all(overlap(box, other) <= nms for other in near.values()):
            kept.append(box)
            for c in cells:
                grid.setdefault(c, []).append(box)
    return kept


def line_faces(boxes: Sequence[Box], width: int, height: int) -> List[Dict[str, float]]:
    """Boxes as a line's faces: fractions of the photo, four decimals."""
    return [{"x": round(x / width, 4) + 0.0, "y": round(y / height, 4) + 0.0,
             "w": round(w / width, 4), "h": round(h / height, 4), "score": score}
            for x, y, w, h, score in boxes]
