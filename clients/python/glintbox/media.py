"""Frames of photos, video files and cameras, decoded by ffmpeg (installed
separately: ffmpeg 5.1 or later on PATH).

    width, height, frames = glintbox.media.ffmpeg_frames("clip.mp4")
    with glintbox.Detector("yunet.onnx", width, height) as detector:
        for result in detector.stream(frames):
            ...

glintbox cannot tell a wrong frame size, so the size is the one ffmpeg
actually delivers: for a phone video tagged as rotated that is the displayed
size, not the stored one ffprobe reports; every frame is forced to it.
"""
from __future__ import annotations

import os
import subprocess
import tempfile
from typing import IO, Iterator, List, Optional, Tuple, Union, cast

Path = Union[str, "os.PathLike[str]"]


class DecodeError(Exception):
    """ffmpeg could not decode the media; line is its own complaint."""

    def __init__(self, path: str, line: str):
        self.path = path
        self.line = line
        super().__init__("cannot decode {}: {}".format(path, line))


def _input(path: Path, input_format: Optional[str]) -> List[str]:
    """ffmpeg's input arguments. A name is always a file (ffmpeg would take
    "concat:x.gif" or "http:..." for a protocol); with input_format (a device
    such as "v4l2" for /dev/video0, "dshow", or a protocol) it goes as it is."""
    if input_format:
        return ["-f", input_format, "-i", os.fspath(path)]
    return ["-i", "file:" + os.fspath(path)]


def _last_line(path: Path, stderr: bytes, input_format: Optional[str]) -> str:
    """ffmpeg's last stderr line, without the "INPUT: " it starts with."""
    lines = stderr.decode(errors="replace").strip().splitlines()
    line = lines[-1].strip() if lines else "ffmpeg failed without a message"
    name = os.fspath(path) if input_format else "file:" + os.fspath(path)
    return line[len(name) + 2:] if line.startswith(name + ": ") else line


def media_size(path: Path, *, input_format: Optional[str] = None) -> Tuple[int, int]:
    """(width, height) of the frames ffmpeg delivers: taken from its own
    first decoded frame (as a PGM image, whose header holds the size), which
    is upright for a video tagged as rotated."""
    try:
        run = subprocess.run(
            ["ffmpeg", "-nostdin", "-loglevel", "error", *_input(path, input_format),
             "-frames:v", "1", "-f", "image2pipe", "-c:v", "pgm", "-pix_fmt", "gray", "-"],
            capture_output=True)
    except FileNotFoundError:
        raise DecodeError(os.fspath(path), "ffmpeg is not installed (or not on PATH)") from None
    fields = run.stdout[:64].split(maxsplit=3)
    if run.returncode != 0 or len(fields) < 3 or fields[0] != b"P5":
        raise DecodeError(os.fspath(path),
                          _last_line(path, run.stderr, input_format) if run.returncode != 0
                          else "no video frame in it")
    return int(fields[1]), int(fields[2])


def ffmpeg_frames(path: Path, *, input_format: Optional[str] = None
                  ) -> Tuple[int, int, Iterator[bytes]]:
    """(width, height, frames): the media's frames as BGR bytes at that size.

    Every decoded frame comes once (none repeated or dropped to keep a
    constant rate, which a variable-rate phone video would otherwise get).
    frames is a generator; closing it (a stream does when it ends) stops
    ffmpeg. A decoder that fails on its own raises DecodeError from it.
    """
    width, height = media_size(path, input_format=input_format)
    return width, height, _frames(path, input_format, width, height)


def _frames(path: Path, input_format: Optional[str], width: int, height: int) -> Iterator[bytes]:
    frame_bytes = width * height * 3
    # ffmpeg's stderr goes to a file: shown only if the decoder fails on its
    # own, not when it is stopped early (it then complains of a broken pipe).
    with tempfile.TemporaryFile() as errors:
        decoder = subprocess.Popen(
            ["ffmpeg", "-nostdin", "-loglevel", "error", *_input(path, input_format),
             "-vf", "scale={}:{}".format(width, height), "-fps_mode", "passthrough",
             "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
            stdout=subprocess.PIPE, stderr=errors)
        finished = False
        output = cast(IO[bytes], decoder.stdout)  # a pipe: asked for above
        try:
            while True:
                frame = output.read(frame_bytes)
                if len(frame) < frame_bytes:
                    finished = True
                    break
                yield frame
        finally:
            if not finished and decoder.poll() is None:
                decoder.terminate()  # before closing its pipe, so it cannot block on it
            output.close()
            status = decoder.wait()
        if status != 0:
            errors.seek(0)
            raise DecodeError(os.fspath(path), _last_line(path, errors.read(), input_format))
