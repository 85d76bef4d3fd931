"""Checking a frame before it is sent: glintbox reads bytes with no header, so
a frame of the wrong size, type or layout would be answered with wrong boxes
(or split across several answers) without any error of its own."""
from __future__ import annotations

import sys
from typing import Any


def frame_buffer(frame: Any, width: int, height: int) -> memoryview:
    """The frame as width * height * 3 contiguous bytes, ready to write.

    A NumPy array must be uint8 of shape (height, width, 3); one that is not
    C-contiguous (a crop, a channel-reversed view) is copied. Any other object
    must be bytes-like (bytes, bytearray, memoryview, array.array of bytes, ...)
    and hold exactly width * height * 3 bytes; a non-contiguous view is copied.
    Raises ValueError naming what was expected and what came, or TypeError for
    an object that is neither. NumPy is never imported here: an array can only
    come from a caller that has imported it.
    """
    numpy = sys.modules.get("numpy")
    if numpy is not None and isinstance(frame, numpy.ndarray):
        if frame.dtype != numpy.uint8 or frame.shape != (height, width, 3):
            raise ValueError("expected a uint8 array of shape ({}, {}, 3), got a {} array of "
                             "shape {}".format(height, width, frame.dtype, tuple(frame.shape)))
        if not frame.flags.c_contiguous:
            frame = numpy.ascontiguousarray(frame)
        return memoryview(frame).cast("B")
    try:
        view = memoryview(frame)
    except TypeError:
        raise TypeError("expected a frame as a bytes-like object or a NumPy array, got {}".format(
            type(frame).__name__)) from None
    if view.itemsize != 1:
        raise ValueError("expected {} bytes ({}x{}x3), got a buffer of {} items of format {!r}"
                         .format(width * height * 3, width, height, view.nbytes // view.itemsize,
                                 view.format))
    if view.nbytes != width * height * 3:
        raise ValueError("expected {} bytes ({}x{}x3), got {} bytes".format(
            width * height * 3, width, height, view.nbytes))
    if not view.c_contiguous:
        view = memoryview(view.tobytes())
    return view.cast("B")
