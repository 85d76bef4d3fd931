"""Photos as glintbox frames: decoded upright, at reduced size where the format
allows it, and placed at the top-left of a canvas (Pillow does the decoding;
opening.py checks a photo before any pixel is read).

    from glintbox.scan import photos
    photo = photos.decode_upright("IMG_0001.jpg", max_side=640)
    frame = photos.bgr_frame(photo.image, 640, 640)              # for Detector(model, 640, 640)
    faces = photos.faces_on_photo(detector.detect(frame), (640, 640), photo.image.size)
    # faces are fractions of the photo as displayed: photo.width x photo.height

Needs Pillow 9.1 or later (Image.Transpose, Image.Resampling).
"""
from typing import Any, BinaryIO, NamedTuple, Optional, Tuple, Union

from PIL import Image

from .canvas import bgr_frame
from .geometry import faces_on_photo, fit_size
from .opening import (PHOTO_FORMATS, UPRIGHT, Opened, describe, open_checked, open_photo)
from .photo_errors import PhotoError, memory_text

__all__ = ["PHOTO_FORMATS", "UprightPhoto", "PhotoError", "open_photo", "decode_file",
           "decode_upright", "decode_source", "upright_size", "upright_size_of", "describe",
           "bgr_frame", "faces_on_photo", "fit_size"]

Size = Tuple[int, int]


class UprightPhoto(NamedTuple):
    """image: an RGB PIL image, upright, possibly reduced; width, height: the
    photo's full size as displayed (after its EXIF orientation)."""
    image: Any
    width: int
    height: int


def upright_size(path: Union[str, bytes], memory_limit: Optional[int] = None) -> Size:
    """(width, height) of the photo as displayed, from its header only; the
    photo is checked as decode_upright(path, 0, memory_limit) checks it."""
    with open_photo(path) as file:
        return upright_size_of(file, memory_limit)


def upright_size_of(file: BinaryIO, memory_limit: Optional[int] = None) -> Size:
    """upright_size of a photo already opened (open_photo)."""
    opened = open_checked(file, memory_limit, lambda width, height: (width, height))
    return opened.width, opened.height


def _load_upright(opened: Opened, memory_limit: Optional[int]) -> Any:
    """The opened photo's pixels as an upright RGB image."""
    image = opened.image
    try:
        image.load()
        rgb = _to_rgb(image)
    except MemoryError:
        raise PhotoError(memory_text(memory_limit) if memory_limit else
                         "out of memory decoding {}x{} pixels".format(*image.size)) from None
    except Exception as error:
        raise PhotoError(describe(error)) from None
    if opened.orientation in UPRIGHT:
        rgb = rgb.transpose(UPRIGHT[opened.orientation])
    return rgb


def reduce_to(rgb: Any, size: Size) -> Any:
    """rgb scaled to size as the scan scales a photo for its canvas."""
    # reducing_gap: a plain box reduction first when the factor is large
    # (PNG, TIFF, ...); the result is as good as a full resize.
    return rgb.resize(size, Image.Resampling.BILINEAR, reducing_gap=3.0)


def decode_file(file: BinaryIO, max_side: int = 0,
                memory_limit: Optional[int] = None) -> UprightPhoto:
    """decode_upright of a photo already opened (open_photo)."""
    opened = open_checked(file, memory_limit,
                          lambda width, height: fit_size(width, height, max_side))
    rgb = _load_upright(opened, memory_limit)
    if rgb.size != opened.target:
        rgb = reduce_to(rgb, opened.target)
    return UprightPhoto(rgb, opened.width, opened.height)


def decode_upright(path: Union[str, bytes], max_side: int = 0,
                   memory_limit: Optional[int] = None) -> UprightPhoto:
    """Decodes a photo upright (all eight EXIF orientations), scaled to fit
    max_side x max_side (0: full size), never enlarged. Returns UprightPhoto.

    JPEGs are decoded at 1/2, 1/4 or 1/8 of their size when that still covers
    the target (the decoder's DCT scaling), and only the rest is resized: a
    4000x3000 JPEG for a 640 canvas is decoded at 1000x750. The first frame of
    an animation is used. memory_limit (bytes) refuses, before decoding, a
    photo that needs more. Raises PhotoError for anything that cannot be read.
    """
    with open_photo(path) as file:
        return decode_file(file, max_side, memory_limit)


def decode_source(file: BinaryIO, scale: float, canvas: int,
                  memory_limit: Optional[int] = None) -> Tuple[UprightPhoto, float]:
    """The photo upright for views up to scale (view pixels per photo pixel),
    and the scale the image has: decoded at the JPEG reduction that still
    covers scale, and reduced to it when larger (never enlarged: views are
    enlarged one at a time as they are cut, canvas x canvas each)."""
    def covering(width: int, height: int) -> Size:
        return (max(1, min(width, round(width * scale))),
                max(1, min(height, round(height * scale))))

    opened = open_checked(file, memory_limit, covering, frame=(canvas, canvas))
    rgb = _load_upright(opened, memory_limit)
    if rgb.size[0] > opened.target[0]:
        rgb = reduce_to(rgb, opened.target)
    return UprightPhoto(rgb, opened.width, opened.height), rgb.size[0] / opened.width


def _to_rgb(image: Any) -> Any:
    if image.mode == "RGB":
        return image
    if image.mode.startswith("I;16") or image.mode in ("I", "F"):
        # 16-bit, 32-bit and float greys: to 8 bits, the brightest pixel at 255
        # when the values go beyond 255 (a plain conversion would clip them).
        image = image.convert("F")
        top = image.getextrema()[1]
        if top > 255:
            image = image.point(lambda v: v * (255 / top))
    return image.convert("RGB")
