"""Photos as glintbox frames: decoded upright, at reduced size where the format
allows it, placed on a fixed canvas; and the boxes mapped back to the photo.

    from glintbox.scan import photos
    photo = photos.decode_upright("IMG_0001.jpg", max_side=640)
    frame = photos.bgr_frame(photo.image, 640, 640)              # for Detector(model, 640, 640)
    faces = photos.faces_on_photo(detector.detect(frame), (640, 640), photo.image.size)
    # faces are fractions of the photo as displayed: photo.width x photo.height

Pillow (Debian's python3-pil) does the decoding. Only the formats in
PHOTO_FORMATS are opened (never, for example, EPS, which runs Ghostscript).
A photo's declared size is checked before anything loads its pixels, so a
file of a few hundred bytes that declares billions of pixels is refused at
once.

Run as a program (`photos.py --serve MIB`), this is one of glintbox-scan's
decoding processes: see serve(). So it imports nothing of the package (it
runs by its path, with no package around it).
"""
import collections
import json
import os
import resource
import signal
import stat
import struct
import sys
import warnings

from PIL import Image, ImageFile

# JPEG includes the multi-picture JPEGs many phones write (Pillow's MPO).
PHOTO_FORMATS = ("JPEG", "PNG", "WEBP", "TIFF", "BMP", "GIF")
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
# Pillow's mark (in info) of a progressive JPEG. libjpeg decodes one scan by
# scan and keeps every coefficient of the whole photo (2 bytes each) whatever
# the reduction: a 280-byte one declaring 65000 x 65000 took 8.3 GB.
_PROGRESSIVE_JPEG = "progressive"
# The WebP decoder Pillow uses holds two RGBA canvases of the declared size
# from the moment the file is opened, and hands over a third copy (a 28-byte
# lossless WebP of 16383 x 10900 took 2.8 GB).
_WEBP_BYTES_PER_PIXEL = 12

UprightPhoto = collections.namedtuple("UprightPhoto", "image width height")
UprightPhoto.__doc__ = """image: an RGB PIL image, upright, possibly reduced;
width, height: the photo's full size as displayed (after its EXIF orientation)."""


class PhotoError(Exception):
    """The photo cannot be read; the message says why (without the path)."""


def memory_text(limit):
    """The error of a photo whose decoding needs more than limit bytes."""
    return "decoding needs more than {} MiB".format(limit >> 20)


def _open_file(path):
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


def webp_declared_size(head):
    """(width, height) a WebP file declares in its first 30 bytes, or None
    when head is not the start of a WebP file (lossy, lossless or extended)."""
    if head[:4] != b"RIFF" or head[8:12] != b"WEBP":
        return None
    kind, data = head[12:16], head[20:30]
    if kind == b"VP8X" and len(data) == 10:  # the canvas: 24-bit width - 1 and height - 1
        return (int.from_bytes(data[4:7], "little") + 1, int.from_bytes(data[7:10], "little") + 1)
    if kind == b"VP8L" and len(data) >= 5 and data[0] == 0x2F:  # 14-bit width - 1, height - 1
        bits = int.from_bytes(data[1:5], "little")
        return (bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1
    if kind == b"VP8 " and len(data) == 10 and data[3:6] == b"\x9d\x01\x2a":  # 14-bit sizes
        width, height = struct.unpack("<HH", data[6:10])
        return width & 0x3FFF, height & 0x3FFF
    return None


def png_exif_after_pixels(file):
    """The payload of a PNG's eXIf chunk that comes after its pixel data,
    found by walking the chunk headers (the pixels are skipped, not read);
    None when there is none. The file's position is kept."""
    position = file.tell()
    try:
        file.seek(8)
        while True:
            header = file.read(8)
            if len(header) < 8:
                return None
            length, kind = struct.unpack(">I4s", header)
            if kind == b"eXIf":
                return file.read(length)
            if kind == b"IEND":
                return None
            file.seek(length + 4, os.SEEK_CUR)  # the data and its CRC
    finally:
        file.seek(position)


def _orientation(image, file):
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
    return value if value in _UPRIGHT else 1


def _pixel_bytes(mode):
    """Bytes a pixel of mode takes in a Pillow image (3-band images take 4)."""
    if mode in ("1", "L", "P"):
        return 1
    return 2 if mode.startswith("I;16") else 4


def jpeg_coefficient_bytes(image):
    """Bytes libjpeg holds for the coefficients of a progressive JPEG: 2 per
    coefficient of each component at its sampling, at the declared size."""
    width, height = image.size
    most_h = max(layer[1] for layer in image.layer) or 1  # (id, h, v, table) per component
    most_v = max(layer[2] for layer in image.layer) or 1
    total = 0
    for _, h, v, _ in image.layer:
        blocks_x = -(-width * h // (most_h * 8))
        blocks_y = -(-height * v // (most_v * 8))
        total += blocks_x * blocks_y * 64 * 2
    return total


def decode_bytes(mode, decoded_size, frame_size, decoder_bytes=0):
    """The least memory decoding needs at once: the decoded image of mode,
    its RGB copy when it is of another mode, the frame made from it, and what
    the format's decoder holds besides (decoder_bytes)."""
    pixels = decoded_size[0] * decoded_size[1]
    need = pixels * _pixel_bytes(mode) + frame_size[0] * frame_size[1] * 3 + decoder_bytes
    if mode != "RGB":
        need += pixels * 4
    return need


def _too_many_pixels(width, height, why=""):
    return PhotoError("too large to decode: {}x{} pixels{} (the limit is {} million)".format(
        width, height, why, round(MAX_DECODED_PIXELS / 1e6)))


def _check_webp(file, memory_limit):
    """Refuses a WebP that declares more than can be decoded, before Pillow
    opens it (opening allocates the decoder's canvases)."""
    head = file.read(30)
    file.seek(0)
    size = webp_declared_size(head)
    if size is None:
        return
    if size[0] * size[1] > MAX_DECODED_PIXELS:
        raise _too_many_pixels(*size)
    if memory_limit is not None and size[0] * size[1] * _WEBP_BYTES_PER_PIXEL > memory_limit:
        raise PhotoError(memory_text(memory_limit))


def _open_checked(file, max_side, memory_limit):
    """(image, orientation, (width, height) as displayed, target size) from
    the header only, with the decoder set to the size it will decode at.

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
        raise PhotoError(_describe(error)) from None
    if stored_width < 1 or stored_height < 1:
        raise PhotoError("the photo has no pixels ({}x{})".format(stored_width, stored_height))
    decoder_bytes = 0
    if image.info.get(_PROGRESSIVE_JPEG):
        if stored_width * stored_height > MAX_DECODED_PIXELS:
            raise _too_many_pixels(stored_width, stored_height,
                                   ", a progressive JPEG counts at its full size")
        decoder_bytes = jpeg_coefficient_bytes(image)
    if image.format != "JPEG" and stored_width * stored_height > MAX_DECODED_PIXELS:
        raise _too_many_pixels(stored_width, stored_height)
    orientation = _orientation(image, file)
    width, height = ((stored_height, stored_width) if orientation >= 5
                     else (stored_width, stored_height))
    target = fit_size(width, height, max_side)
    try:
        image.draft("RGB", (target[1], target[0]) if orientation >= 5 else target)  # JPEG only
    except Exception as error:
        raise PhotoError(_describe(error)) from None
    if image.size[0] * image.size[1] > MAX_DECODED_PIXELS:
        raise _too_many_pixels(*image.size)
    if (memory_limit is not None
            and decode_bytes(image.mode, image.size, target, decoder_bytes) > memory_limit):
        raise PhotoError(memory_text(memory_limit))
    return image, orientation, (width, height), target


def _describe(error):
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    if isinstance(error, OSError) and len(error.args) == 1 and isinstance(error.args[0], int):
        # A decoder's status code, as Pillow's TIFF reader raises it ("-2")
        return ImageFile.ERRORS.get(error.args[0], "decoder error {}".format(error.args[0]))
    text = str(error).strip()
    if isinstance(error, OSError):
        return text or type(error).__name__  # Pillow's own: "image file is truncated ..."
    return "{}: {}".format(type(error).__name__, text) if text else type(error).__name__


def upright_size(path, memory_limit=None):
    """(width, height) of the photo as displayed, from its header only; the
    photo is checked as decode_upright(path, 0, memory_limit) checks it."""
    with _open_file(path) as file:
        return _open_checked(file, 0, memory_limit)[2]


def fit_size(width, height, max_side):
    """The size width x height takes to fit max_side x max_side, never enlarged.

    max_side 0 (or a photo already small enough) keeps the full size.
    """
    if max_side <= 0 or max(width, height) <= max_side:
        return width, height
    scale = max_side / max(width, height)
    return max(1, round(width * scale)), max(1, round(height * scale))


def decode_upright(path, max_side=0, memory_limit=None):
    """Decodes a photo upright (all eight EXIF orientations), scaled to fit
    max_side x max_side (0: full size), never enlarged. Returns UprightPhoto.

    JPEGs are decoded at 1/2, 1/4 or 1/8 of their size when that still covers
    the target (the decoder's DCT scaling), and only the rest is resized: a
    4000x3000 JPEG for a 640 canvas is decoded at 1000x750. The first frame of
    an animation is used. memory_limit (bytes) refuses, before decoding, a
    photo that needs more. Raises PhotoError for anything that cannot be read.
    """
    with _open_file(path) as file:
        image, orientation, (width, height), target = _open_checked(file, max_side, memory_limit)
        try:
            image.load()
            rgb = _to_rgb(image)
        except MemoryError:
            raise PhotoError(memory_text(memory_limit) if memory_limit else
                             "out of memory decoding {}x{} pixels".format(*image.size)) from None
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
    """glintbox's faces (glintbox.Face: fractions of the frame) as dicts of
    fractions of the photo, for a photo decoded to image_size and placed at
    the frame's top-left. Four decimals, like glintbox; boxes over an edge are
    not clamped."""
    sx = frame_size[0] / image_size[0]
    sy = frame_size[1] / image_size[1]
    return [{"x": round(f.x * sx, 4) + 0.0, "y": round(f.y * sy, 4) + 0.0,
             "w": round(f.w * sx, 4), "h": round(f.h * sy, 4), "score": f.score}
            for f in faces]


# ---------------------------------------------------------------- the decoding process

# What a decoder printed is kept to this many characters in a photo's error.
DECODER_WORDS = 300


def decoder_words(printed):
    """What a decoder printed on stderr (bytes), as one line of words."""
    lines = []
    for line in printed.decode("utf-8", "replace").splitlines():
        line = line.strip().rstrip(".")
        if line and line not in lines:
            lines.append(line)
    text = "; ".join(lines)
    return text if len(text) <= DECODER_WORDS else text[:DECODER_WORDS - 3] + "..."


def with_decoder_words(message, printed):
    """message, followed by what the decoder printed when it printed anything."""
    words = decoder_words(printed)
    return "{}: {}".format(message, words) if words else message


def _captured():
    """What was written to stderr (a file the scan gave) since the last _forget()."""
    try:
        return os.pread(2, 16384, 0)
    except OSError:
        return b""


def _forget():
    try:
        os.ftruncate(2, 0)
        os.lseek(2, 0, os.SEEK_SET)
    except OSError:
        pass  # stderr is not a file: nothing is captured


def _answer(request, memory_limit):
    """(reply, frame bytes) for one request (see serve)."""
    path = request["path"]
    if request["canvas"] is None:
        return {"size": upright_size(path, memory_limit)}, b""
    width, height = request["canvas"]
    photo = decode_upright(path, request["max_side"], memory_limit)
    if photo.image.size[0] > width or photo.image.size[1] > height:
        raise PhotoError("changed while being scanned")
    frame = bgr_frame(photo.image, width, height)
    return {"width": photo.width, "height": photo.height, "image": photo.image.size,
            "frame": len(frame)}, frame


def serve(memory_mib):
    """One of glintbox-scan's decoding processes: limits its own address space
    to memory_mib MiB, then answers requests until its standard input ends.

    A request is one JSON line: {"path": ..., "max_side": S, "canvas": [W, H]}
    decodes the photo for a W x H frame, {"path": ..., "canvas": null} reads
    its size as displayed. An answer on standard output is 4 bytes (big-endian
    length), that many bytes of JSON ({"width", "height", "image": decoded
    size, "frame": N}, {"size": [W, H]} or {"error": why}), then N bytes of
    BGR frame; an empty answer (length 0) comes once, first, when the
    process is ready. Standard error must be a file: it is emptied before each photo
    and what decoders print there goes into the photo's error, or, when this
    process dies, is read by the scan. SIGINT and SIGTERM are ignored: the
    scan decides when to stop. A terminal's Ctrl-C and a batch scheduler's
    requeue or preemption (Slurm signals every process of the task) reach
    this process too; dying of them, it gave its photo an error line before
    the scan could stop (in 1 of 15 SIGTERMs to the group), and that photo
    a second line when the scan was run again."""
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_IGN)
    warnings.simplefilter("ignore")  # Pillow's warnings about odd but readable files
    answers = os.dup(1)
    os.dup2(2, 1)  # anything printed goes to the capture
    memory_limit = memory_mib << 20
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    soft = memory_limit if hard == resource.RLIM_INFINITY else min(memory_limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    os.write(answers, struct.pack(">I", 0))  # ready
    for line in sys.stdin.buffer:
        request = json.loads(line)
        _forget()
        frame = b""
        try:
            reply, frame = _answer(request, memory_limit)
        except PhotoError as error:
            reply = {"error": with_decoder_words(str(error), _captured())}
        except MemoryError:
            reply = {"error": memory_text(memory_limit)}
        except Exception as error:  # anything else a photo makes Pillow raise: that photo only
            reply = {"error": with_decoder_words(_describe(error), _captured())}
        header = json.dumps(reply).encode()
        data = memoryview(struct.pack(">I", len(header)) + header)
        while data:
            data = data[os.write(answers, data):]
        data = memoryview(frame)
        while data:
            data = data[os.write(answers, data):]


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "--serve" or not sys.argv[2].isdigit():
        sys.exit("usage: photos.py --serve MIB (a decoding process of glintbox-scan)")
    serve(int(sys.argv[2]))
