"""One of glintbox-scan's decoding processes: `python -m glintbox.scan.decoder
MIB`, started and fed by the pool (pool.py). It limits its own address space
to MIB MiB, then answers requests until its standard input ends.

A request is one JSON line: {"path": ..., "max_side": S, "canvas": [W, H]}
decodes the photo for a W x H frame; with "views": [[scale, scaled width,
scaled height, left, top, width, height], ...] (views.View) it cuts those
views of the photo instead, a W x H frame each; {"path": ..., "canvas":
null} reads its size as displayed. An answer on standard output is 4 bytes
(big-endian length), that many bytes of JSON, then "payload" bytes of frames:
{"width", "height", "image": the decoded size, "payload": N}, {"width",
"height", "frames": count, "payload": N}, {"size": [W, H], "payload": 0} or
{"error": why}, each with "bytes" and "mtime_ns" of the file actually opened
(null when it could not be opened). An empty answer (length 0) comes once,
first, when the process is ready. Frames are made as they are written (one
view at a time in memory); one that fails halfway ends the process, with
the reason on standard error.

Standard error must be a file: it is emptied before each photo, and what
decoders print there goes into the photo's error or, when this process dies,
is read by the scan.

Deaf to SIGINT and SIGTERM: the scan decides when to stop. A terminal's
Ctrl-C and a batch scheduler's requeue (Slurm signals every process of the
task) reach this process too; dying of them, it gave a healthy photo an error
line. The pool starts it with both blocked, so they stay pending through
Python's start and the imports `-m` makes (glintbox, glintbox.scan), and the
first statement below ignores them, which discards what is pending.
"""
import signal

for _signal in (signal.SIGINT, signal.SIGTERM):
    signal.signal(_signal, signal.SIG_IGN)
signal.pthread_sigmask(signal.SIG_UNBLOCK, (signal.SIGINT, signal.SIGTERM))

import json  # noqa: E402  (after the signals, see above)
import os  # noqa: E402
import resource  # noqa: E402
import struct  # noqa: E402
import sys  # noqa: E402
import warnings  # noqa: E402
from typing import Any, Dict, Iterator, Tuple, Union  # noqa: E402

from . import photos  # noqa: E402
from .canvas import view_frame  # noqa: E402
from .photo_errors import PhotoError, memory_text, with_decoder_words  # noqa: E402
from .views import View  # noqa: E402

Reply = Dict[str, Any]
Frame = Union[bytes, bytearray]


def _captured() -> bytes:
    """What was written to stderr (a file the scan gave) since the last _forget()."""
    try:
        return os.pread(2, 16384, 0)
    except OSError:
        return b""


def _forget() -> None:
    try:
        os.ftruncate(2, 0)
        os.lseek(2, 0, os.SEEK_SET)
    except OSError:
        pass  # stderr is not a file: nothing is captured


def _answer(request: Reply, memory_limit: int, identity: Reply) -> Tuple[Reply, Iterator[Frame]]:
    """(reply, its frames, made as they are taken) for one request; identity
    gets the opened file's bytes and mtime_ns."""
    with photos.open_photo(request["path"]) as file:
        info = os.fstat(file.fileno())
        identity.update(bytes=info.st_size, mtime_ns=info.st_mtime_ns)
        if request["canvas"] is None:
            return {"size": photos.upright_size_of(file, memory_limit), "payload": 0}, iter(())
        width, height = request["canvas"]
        if "views" in request:
            views = [View(*view) for view in request["views"]]
            photo, scale = photos.decode_source(file, max(view.scale for view in views), width,
                                                memory_limit)
            return ({"width": photo.width, "height": photo.height, "frames": len(views),
                     "payload": len(views) * width * height * 3},
                    (view_frame(photo.image, scale, view, width) for view in views))
        photo = photos.decode_file(file, request["max_side"], memory_limit)
    if photo.image.size[0] > width or photo.image.size[1] > height:
        raise PhotoError("changed while being scanned")
    frame = photos.bgr_frame(photo.image, width, height)
    return {"width": photo.width, "height": photo.height, "image": photo.image.size,
            "payload": len(frame)}, iter((frame,))


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def limit_memory(memory_limit: int) -> None:
    """Caps this process's address space at memory_limit bytes (or the hard
    limit it was given, if lower). A ceiling that cannot be set ends the
    process before it says it is ready: no photo is to blame, and the scan
    ends with this line."""
    try:
        _, hard = resource.getrlimit(resource.RLIMIT_AS)
        soft = memory_limit if hard == resource.RLIM_INFINITY else min(memory_limit, hard)
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
    except (OSError, ValueError, OverflowError) as failure:
        sys.exit("cannot set the decoding memory ceiling of {} MiB: {}".format(
            memory_limit >> 20, failure))


def serve(memory_mib: int) -> None:
    warnings.simplefilter("ignore")  # Pillow's warnings about odd but readable files
    memory_limit = memory_mib << 20
    limit_memory(memory_limit)
    answers = os.dup(1)
    os.dup2(2, 1)  # anything printed goes to the capture
    _write_all(answers, struct.pack(">I", 0))  # ready
    for line in sys.stdin.buffer:
        request = json.loads(line)
        _forget()
        identity: Reply = {"bytes": None, "mtime_ns": None}
        reply: Reply
        frames: Iterator[Frame] = iter(())
        try:
            reply, frames = _answer(request, memory_limit, identity)
        except PhotoError as error:
            reply = {"error": with_decoder_words(str(error), _captured())}
        except MemoryError:
            reply = {"error": memory_text(memory_limit)}
        except Exception as error:  # anything else a photo makes Pillow raise: that photo only
            reply = {"error": with_decoder_words(photos.describe(error), _captured())}
        reply.update(identity)
        header = json.dumps(reply).encode()
        _write_all(answers, struct.pack(">I", len(header)) + header)
        try:
            for frame in frames:
                _write_all(answers, frame)
        except BaseException as error:  # noqa: BLE001 (halfway through an answer: dying says so)
            message = memory_text(memory_limit) if isinstance(error, MemoryError) else \
                photos.describe(error)
            os.write(2, (message + "\n").encode())
            os._exit(3)


if __name__ == "__main__":
    if len(sys.argv) != 2 or not sys.argv[1].isdigit():
        sys.exit("usage: python3 -m glintbox.scan.decoder MIB (a decoding process of "
                 "glintbox-scan)")
    serve(int(sys.argv[1]))
