"""A decoded photo placed on glintbox's canvas: the BGR bytes of one frame,
for the whole photo or for one view of it (views.py)."""
from typing import Any, Union

from PIL import Image

from .views import View


def bgr_frame(image: Any, width: int, height: int) -> Union[bytes, bytearray]:
    """The RGB image at the top-left of a black width x height frame, as the
    BGR bytes glintbox reads (width * height * 3 of them, bytes or bytearray)."""
    if image.size == (width, height):
        return bytes(image.tobytes("raw", "BGR"))
    if image.size[0] > width or image.size[1] > height:
        raise ValueError("a {}x{} image does not fit a {}x{} frame".format(
            *image.size, width, height))
    pixels = memoryview(image.tobytes("raw", "BGR"))
    # Row by row into a zeroed frame: 0.3 ms for a 500x375 photo on a 640x640
    # canvas, where pasting onto a new black Pillow image took 2.5 ms.
    row, stride = image.size[0] * 3, width * 3
    frame = bytearray(stride * height)
    for y in range(image.size[1]):
        frame[y * stride:y * stride + row] = pixels[y * row:(y + 1) * row]
    return frame


def view_frame(source: Any, source_scale: float, view: View,
               canvas: int) -> Union[bytes, bytearray]:
    """One view of a photo as a canvas x canvas frame: its window cut from
    source (the photo upright at source_scale, image pixels per photo pixel)
    and scaled to the view's scale (bilinear, as the whole view)."""
    k = source_scale / view.scale
    box = (view.left * k, view.top * k, min(source.size[0], (view.left + view.width) * k),
           min(source.size[1], (view.top + view.height) * k))
    tile = source.resize((view.width, view.height), Image.Resampling.BILINEAR, box=box,
                         reducing_gap=3.0 if k > 1 else None)
    return bgr_frame(tile, canvas, canvas)
