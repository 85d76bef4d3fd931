"""A photo's file opened and checked before any pixel is read: only the
formats in PHOTO_FORMATS (never, for example, EPS, which runs Ghostscript),
the declared size against the pixel limit, the EXIF orientation, and the
memory decoding would need against the decoding process's ceiling, so that a
file of a few hundred bytes that declares billions of pixels is refused at
once."""
import os
import stat
from typing import Any, BinaryIO, Callable, NamedTuple, Optional, Tuple, Union

from PIL import Image, ImageFile

from .photo_errors import PhotoError, memory_text
from .sizes import (MAX_DECODED_PIXELS, WEBP_BYTES_PER_PIXEL, decode_bytes,
                    jpeg_coefficient_bytes, png_exif_after_pixels, webp_declared_size)

# JPEG includes the multi-picture JPEGs many phones write (Pillow's MPO).
PHOTO_FORMATS = ("JPEG", "PNG", "WEBP", "TIFF", "BMP", "GIF")
Image.MAX_IMAGE_PIXELS = None  # checked after the JPEG reduction instead (MAX_DECODED_PIXELS)

_ORIENTATION_TAG = 0x0112
# EXIF orientation -> what turns the stored pixels upright. 5 to 8 swap width and height.
UPRIGHT = {
    2: Image.Transpose.FLIP_LEFT_RIGHT,
    3: Image.Transpose.ROTATE_180,
    4: Image.Transpose.FLIP_TOP_BOTTOM,
    5: Image.Transpose.TRANSPOSE,
    6: Image.Transpose.ROTATE_270,
    7: Image.Transpose.TRANSVERSE,
    8: Image.Transpose.ROTATE_90,
}
# Pillow's mark (in info) of a progressive JPEG. libjpeg decodes one scan by
# scan and keeps every coefficient of the whole photo (2 bytes each) whatever
# the reduction: a 280-byte one declaring 65000 x 65000 took 8.3 GB.
_PROGRESSIVE_JPEG = "progressive"

Size = Tuple[int, int]


class Opened(NamedTuple):
    """A photo opened, its decoder set: image (Pillow's, not loaded yet), its
    EXIF orientation, its width and height as displayed, and the size it is
    to be decoded at least at (as displayed)."""
    image: Any
    orientation: int
    width: int
    height: int
    target: Size


def open_photo(path: Union[str, bytes]) -> BinaryIO:
    """The photo's file, opened for reading; only regular files are.

    Opened without blocking, then the type of what was opened is checked: a
    FIFO or a device put in the photo's place after the folder was listed
    can neither stall the open nor be read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC)
    except OSError as error:
        raise PhotoError(error.strerror or str(error)) from None
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise PhotoError("is a folder, not a photo")
        if not stat.S_ISREG(mode):
            raise PhotoError("not a regular file")
    except OSError as error:
        os.close(fd)
        raise PhotoError(error.strerror or str(error)) from None
    except PhotoError:
        os.close(fd)
        raise
    return os.fdopen(fd, "rb")


def _orientation(image: Any, file: BinaryIO) -> int:
    """The EXIF orientation, read without loading pixels."""
    try:
        if image.format == "PNG":
            # Pillow's PNG reader decodes the whole photo to look for an eXIf
            # chunk after the pixels: the base reader takes what came before.
            exif = Image.Image.getexif(image)
            if _ORIENTATION_TAG not in exif:
                trailing = png_exif_after_pixels(file)
                if trailing:
                    exif.load(trailing)
        else:
            exif = image.getexif()
        value = exif.get(_ORIENTATION_TAG, 1)
    except Exception:  # a damaged EXIF block: show the pixels as stored
        return 1
    return int(value) if value in UPRIGHT else 1


def _too_many_pixels(width: int, height: int, why: str = "") -> PhotoError:
    return PhotoError("too large to decode: {}x{} pixels{} (the limit is {} million)".format(
        width, height, why, round(MAX_DECODED_PIXELS / 1e6)))


def _check_webp(file: BinaryIO, memory_limit: Optional[int]) -> None:
    """Refuses a WebP that declares more than can be decoded, before Pillow
    opens it (opening allocates the decoder's canvases)."""
    head = file.read(30)
    file.seek(0)
    size = webp_declared_size(head)
    if size is None:
        return
    if size[0] * size[1] > MAX_DECODED_PIXELS:
        raise _too_many_pixels(*size)
    if memory_limit is not None and size[0] * size[1] * WEBP_BYTES_PER_PIXEL > memory_limit:
        raise PhotoError(memory_text(memory_limit))


def open_checked(file: BinaryIO, memory_limit: Optional[int], target: Callable[[int, int], Size],
                 frame: Optional[Size] = None) -> Opened:
    """The photo opened from the header only, with the decoder set to the
    size it will decode at: target(width, height as displayed) gives the
    size it must cover (a JPEG is decoded at 1/2, 1/4 or 1/8 when that still
    covers it); frame is the size of the frame made from it at once (default:
    target).

    Every size check comes before anything that may load pixels: the
    declared size (a progressive JPEG at its full size, any other JPEG at
    the reduced size it is decoded at) against MAX_DECODED_PIXELS, and the
    memory decoding needs against memory_limit (bytes; None: unchecked)."""
    try:
        _check_webp(file, memory_limit)
        image = Image.open(file, formats=PHOTO_FORMATS)
        stored_width, stored_height = image.size
    except PhotoError:
        raise
    except Image.UnidentifiedImageError:
        raise PhotoError("not a photo in a format read here ({})".format(
            ", ".join(PHOTO_FORMATS))) from None
    except MemoryError:
        raise PhotoError(memory_text(memory_limit) if memory_limit else "out of memory") from None
    except Exception as error:  # a damaged header can raise nearly anything
        raise PhotoError(describe(error)) from None
    if stored_width < 1 or stored_height < 1:
        raise PhotoError("the photo has no pixels ({}x{})".format(stored_width, stored_height))
    decoder_bytes = 0
    if image.info.get(_PROGRESSIVE_JPEG):
        if stored_width * stored_height > MAX_DECODED_PIXELS:
            raise _too_many_pixels(stored_width, stored_height,
                                   ", a progressive JPEG counts at its full size")
        decoder_bytes = jpeg_coefficient_bytes(image.size, image.layer)
    if image.format != "JPEG" and stored_width * stored_height > MAX_DECODED_PIXELS:
        raise _too_many_pixels(stored_width, stored_height)
    orientation = _orientation(image, file)
    width, height = ((stored_height, stored_width) if orientation >= 5
                     else (stored_width, stored_height))
    size = target(width, height)
    try:
        image.draft("RGB", (size[1], size[0]) if orientation >= 5 else size)  # JPEG only
    except Exception as error:
        raise PhotoError(describe(error)) from None
    if image.size[0] * image.size[1] > MAX_DECODED_PIXELS:
        raise _too_many_pixels(*image.size)
    if (memory_limit is not None and decode_bytes(image.mode, image.size, frame or size,
                                                  decoder_bytes) > memory_limit):
        raise PhotoError(memory_text(memory_limit))
    return Opened(image, orientation, width, height, size)


def describe(error: BaseException) -> str:
    """What a decoder's exception says, in words (without the path)."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, OSError) and len(error.args) == 1 and isinstance(error.args[0], int):
        # A decoder's status code, as Pillow's TIFF reader raises it ("-2")
        return str(ImageFile.ERRORS.get(error.args[0], "decoder error {}".format(error.args[0])))
    text = str(error).strip()
    if isinstance(error, OSError):
        return text or type(error).__name__  # Pillow's own: "image file is truncated ..."
    return "{}: {}".format(type(error).__name__, text) if text else type(error).__name__
