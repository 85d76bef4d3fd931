"""Photos as glintbox frames: decoded upright, at reduced size where the format
allows it, placed on a fixed canvas; and the boxes mapped back to the photo.

    import photo_decode
    photo = photo_decode.decode_upright("IMG_0001.jpg", max_side=640)
    frame = photo_decode.bgr_frame(photo.image, 640, 640)       # for --width 640 --height 640
    faces = photo_decode.faces_on_photo(result["faces"], (640, 640), photo.image.size)
    # faces are fractions of the photo as displayed: photo.width x photo.height

Pillow (Debian's python3-pil) does the decoding. Only the formats in
PHOTO_FORMATS are opened (never, for example, EPS, which runs Ghostscript).
"""
import collections
import os
import stat

from PIL import Image

# JPEG includes the multi-picture JPEGs many phones write (Pillow's MPO).
PHOTO_FORMATS = ("JPEG", "PNG", "WEBP", "TIFF", "BMP", "GIF")
# Names in a folder that are taken for photos (lower case); others are skipped.
PHOTO_EXTENSIONS = frozenset((".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".webp", ".tif",
                              ".tiff", ".bmp", ".dib", ".gif"))
# Pillow's own refusal limit for decompression bombs (2 x 89.5 million
# pixels, about 540 MB as RGB), applied to the size actually decoded: a large
# JPEG decoded at 1/8 is not refused for the size it would have in full.
MAX_DECODED_PIXELS = 2 * Image.MAX_IMAGE_PIXELS
Image.MAX_IMAGE_PIXELS = None  # checked after the reduction instead (see above)

_ORIENTATION_TAG = 0x0112
# EXIF orientation -> what turns the stored pixels upright. 5 to 8 swap width and height.
_UPRIGHT = {
    2: Image.Transpose.FLIP_LEFT_RIGHT,
    3: Image.Transpose.ROTATE_180,
    4: Image.Transpose.FLIP_TOP_BOTTOM,
    5: Image.Transpose.TRANSPOSE,
    6: Image.Transpose.ROTATE_270,
    7: Image.Transpose.TRANSVERSE,
    8: Image.Transpose.ROTATE_90,
}

UprightPhoto = collections.namedtuple("UprightPhoto", "image width height")
UprightPhoto.__doc__ = """image: an RGB PIL image, upright, possibly reduced;
width, height: the photo's full size as displayed (after its EXIF orientation)."""


class PhotoError(Exception):
    """The photo cannot be read; the message says why (without the path)."""


def is_photo_name(name):
    """True when a file name found in a folder is taken for a photo."""
    return os.path.splitext(name)[1].lower() in PHOTO_EXTENSIONS


def _orientation(image):
    try:
        value = image.getexif().get(_ORIENTATION_TAG, 1)
    except Exception:  # a damaged EXIF block: show the pixels as stored
        return 1
    return value if value in _UPRIGHT else 1


def _open_file(path):
    """The photo's file, opened for reading; only regular files are."""
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISDIR(mode):
            raise PhotoError("is a folder, not a photo")
        if not stat.S_ISREG(mode):
            raise PhotoError("not a regular file")  # a FIFO would block the read for good
        return open(path, "rb")
    except OSError as error:
        raise PhotoError(error.strerror or str(error)) from None


def _read_header(file):
    """(image, orientation, (width, height) as displayed) from the header only.

    The image reads from file, which the caller owns and closes: once loaded,
    its pixels stay valid after that."""
    try:
        image = Image.open(file, formats=PHOTO_FORMATS)
        orientation = _orientation(image)
        width, height = image.size
    except Image.UnidentifiedImageError:
        raise PhotoError("not a photo in a format read here ({})".format(
            ", ".join(PHOTO_FORMATS))) from None
    except Exception as error:  # a damaged header can raise nearly anything
        raise PhotoError(_describe(error)) from None
    if width < 1 or height < 1:
        raise PhotoError("the photo has no pixels ({}x{})".format(width, height))
    if orientation >= 5:
        width, height = height, width
    return image, orientation, (width, height)


def _describe(error):
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    text = str(error).strip()
    if isinstance(error, OSError):
        return text or type(error).__name__  # Pillow's own: "image file is truncated ..."
    return "{}: {}".format(type(error).__name__, text) if text else type(error).__name__


def upright_size(path):
    """(width, height) of the photo as displayed, from its header only."""
    with _open_file(path) as file:
        return _read_header(file)[2]


def fit_size(width, height, max_side):
    """The size width x height takes to fit max_side x max_side, never enlarged.

    max_side 0 (or a photo already small enough) keeps the full size.
    """
    if max_side <= 0 or max(width, height) <= max_side:
        return width, height
    scale = max_side / max(width, height)
    return max(1, round(width * scale)), max(1, round(height * scale))


def decode_upright(path, max_side=0):
    """Decodes a photo upright (all eight EXIF orientations), scaled to fit
    max_side x max_side (0: full size), never enlarged. Returns UprightPhoto.

    JPEGs are decoded at 1/2, 1/4 or 1/8 of their size when that still covers
    the target (the decoder's DCT scaling), and only the rest is resized: a
    4000x3000 JPEG for a 640 canvas is decoded at 1000x750. The first frame of
    an animation is used. Raises PhotoError for anything that cannot be read.
    """
    with _open_file(path) as file:
        image, orientation, (width, height) = _read_header(file)
        target = fit_size(width, height, max_side)
        stored_target = (target[1], target[0]) if orientation >= 5 else target
        try:
            image.draft("RGB", stored_target)  # only JPEGs act on this
            if image.size[0] * image.size[1] > MAX_DECODED_PIXELS:
                raise PhotoError("too large to decode: {}x{} pixels (the limit is {} million)"
                                 .format(image.size[0], image.size[1],
                                         round(MAX_DECODED_PIXELS / 1e6)))
            image.load()
            rgb = _to_rgb(image)
        except PhotoError:
            raise
        except MemoryError:
            raise PhotoError("out of memory decoding {}x{} pixels".format(*image.size)) from None
        except Exception as error:
            raise PhotoError(_describe(error)) from None
    if orientation in _UPRIGHT:
        rgb = rgb.transpose(_UPRIGHT[orientation])
    if rgb.size != target:
        # reducing_gap: a plain box reduction first when the factor is large
        # (PNG, TIFF, ...); the result is as good as a full resize.
        rgb = rgb.resize(target, Image.Resampling.BILINEAR, reducing_gap=3.0)
    return UprightPhoto(rgb, width, height)


def _to_rgb(image):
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


def bgr_frame(image, width, height):
    """The RGB image at the top-left of a black width x height frame, as the
    BGR bytes glintbox reads (width * height * 3 of them, bytes or bytearray)."""
    if image.size == (width, height):
        return image.tobytes("raw", "BGR")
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


def faces_on_photo(faces, frame_size, image_size):
    """glintbox's faces (fractions of the frame) as fractions of the photo,
    for a photo decoded to image_size and placed at the frame's top-left.
    Four decimals, like glintbox; boxes over an edge are not clamped."""
    sx = frame_size[0] / image_size[0]
    sy = frame_size[1] / image_size[1]
    return [{"x": round(f["x"] * sx, 4) + 0.0, "y": round(f["y"] * sy, 4) + 0.0,
             "w": round(f["w"] * sx, 4), "h": round(f["h"] * sy, 4), "score": f["score"]}
            for f in faces]
