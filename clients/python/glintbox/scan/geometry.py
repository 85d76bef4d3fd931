"""Where a photo goes on glintbox's canvas and where its faces come back to:
the size a photo is scaled to, and glintbox's boxes (fractions of the
canvas) as fractions of the photo as displayed."""
from typing import Dict, List, Sequence, Tuple

from .. import Face

# Chosen by bench/scan_canvas.py (docs/scanning.md): 640 finds again as many of
# the faces glintbox finds at full size that are 3% of the photo's longer side or
# more as 960 does (66 of 69, the rest mostly full-size false positives), at 1.4-1.9
# times 960's speed; smaller faces need 960 (4 of 6 against 1) or more.
DEFAULT_MAX_SIDE = 640
# glintbox takes about 50 bytes a canvas pixel (56 MB at 640, 232 MB at 2048,
# 820 MB at 4096): at 4096 it still fits a 4 GiB job beside the two decoding
# processes at their default ceiling; 8192 would take 3.3 GB.
LARGEST_MAX_SIDE = 4096


def fit_size(width: int, height: int, max_side: int) -> Tuple[int, int]:
    """The size width x height takes to fit max_side x max_side, never enlarged.

    max_side 0 (or a photo already small enough) keeps the full size.
    """
    if max_side <= 0 or max(width, height) <= max_side:
        return width, height
    scale = max_side / max(width, height)
    return max(1, round(width * scale)), max(1, round(height * scale))


def faces_on_photo(faces: Sequence[Face], frame_size: Tuple[int, int],
                   image_size: Tuple[int, int]) -> List[Dict[str, float]]:
    """glintbox's faces (glintbox.Face: fractions of the frame) as dicts of
    fractions of the photo, for a photo decoded to image_size and placed at
    the frame's top-left. Four decimals, like glintbox; boxes over an edge are
    not clamped."""
    sx = frame_size[0] / image_size[0]
    sy = frame_size[1] / image_size[1]
    return [{"x": round(f.x * sx, 4) + 0.0, "y": round(f.y * sy, 4) + 0.0,
             "w": round(f.w * sx, 4), "h": round(f.h * sy, 4), "score": f.score}
            for f in faces]
