"""What decoding a photo would take, worked out from what its file declares
before any pixel is read: the sizes WebP and PNG headers hold, the
coefficients a progressive JPEG keeps, and the memory of the decoded image,
its RGB copy and the frame made from it."""
import os
import struct
from typing import Any, BinaryIO, Optional, Tuple

# Pillow's own refusal limit for decompression bombs (2 x its MAX_IMAGE_PIXELS,
# 89,478,485: about 540 MB as RGB), applied to the size actually decoded: a
# large JPEG decoded at 1/8 is not refused for the size it would have in full.
MAX_DECODED_PIXELS = 2 * 89478485
# The WebP decoder Pillow uses holds two RGBA canvases of the declared size
# from the moment the file is opened, and hands over a third copy (a 28-byte
# lossless WebP of 16383 x 10900 took 2.8 GB).
WEBP_BYTES_PER_PIXEL = 12


def webp_declared_size(head: bytes) -> Optional[Tuple[int, int]]:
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


def png_exif_after_pixels(file: BinaryIO) -> Optional[bytes]:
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


def pixel_bytes(mode: str) -> int:
    """Bytes a pixel of mode takes in a Pillow image (3-band images take 4)."""
    if mode in ("1", "L", "P"):
        return 1
    return 2 if mode.startswith("I;16") else 4


def jpeg_coefficient_bytes(size: Tuple[int, int], layers: Any) -> int:
    """Bytes libjpeg holds for the coefficients of a progressive JPEG of
    size: 2 per coefficient of each component at its sampling. layers: a
    Pillow JPEG's layer list, (id, h, v, table) per component."""
    width, height = size
    most_h = max(layer[1] for layer in layers) or 1
    most_v = max(layer[2] for layer in layers) or 1
    total = 0
    for _, h, v, _ in layers:
        blocks_x = -(-width * h // (most_h * 8))
        blocks_y = -(-height * v // (most_v * 8))
        total += blocks_x * blocks_y * 64 * 2
    return total


def decode_bytes(mode: str, decoded_size: Tuple[int, int], frame_size: Tuple[int, int],
                 decoder_bytes: int = 0) -> int:
    """The least memory decoding needs at once: the decoded image of mode,
    its RGB copy when it is of another mode, the frame made from it, and what
    the format's decoder holds besides (decoder_bytes)."""
    pixels = decoded_size[0] * decoded_size[1]
    need = pixels * pixel_bytes(mode) + frame_size[0] * frame_size[1] * 3 + decoder_bytes
    if mode != "RGB":
        need += pixels * 4
    return need
