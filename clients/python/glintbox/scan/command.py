"""glintbox-scan: finds the faces in folders of photos, one JSON line per photo.

usage: glintbox-scan [options] PATH...   (or python3 -m glintbox.scan)

One glintbox runs for the whole scan on a fixed square canvas: every photo is
decoded upright (by its EXIF orientation), at reduced size where the format
allows it, scaled to fit the canvas (never enlarged) and placed at its
top-left; its boxes are mapped back to the photo. The next photos are decoded
while glintbox works on the current one, in a few processes of their own,
each with a memory ceiling and a time limit per photo.
"""
import argparse
import collections
import contextlib
import ctypes
import math
import os
import re
import signal
import stat
import string
import sys
import threading
import time

from .. import Detector, GlintboxError, find_program
from . import Refused, photos
from .output import OutputFailed, line_bytes, open_output, standard_output
from .pool import (DECODE_PROCESSES, DEFAULT_DECODE_MEMORY_MIB, DEFAULT_DECODE_SECONDS,
                   LEAST_DECODE_MEMORY_MIB, DecodePool, DecodingFailed)
from .walk import Photo, file_identity, find_photos, shard_of

PROGRAM = "glintbox-scan"
# Chosen by bench/scan_canvas.py (docs/scanning.md): 640 finds again as many of
# the faces glintbox finds at full size that are 3% of the photo's longer side or
# more as 960 does (66 of 69, the rest mostly full-size false positives), at 1.4-1.9
# times 960's speed; smaller faces need 960 (4 of 6 against 1) or more.
DEFAULT_MAX_SIDE = 640
# glintbox takes about 50 bytes a canvas pixel (56 MB at 640, 232 MB at 2048,
# 820 MB at 4096): at 4096 it still fits a 4 GiB job beside the two decoding
# processes at their default ceiling; 8192 would take 3.3 GB.
LARGEST_MAX_SIDE = 4096
PROGRESS_SECONDS = 0.25

EPILOG = string.Template("""\
output:
  One JSON line per photo, appended whole to --out (default: standard output):
    {"path":"holiday/IMG_0001.jpg","bytes":2811934,"mtime_ns":1718000000123456789,
     "width":3000,"height":4000,"faces":[{"x":0.4122,"y":0.2722,"w":0.0564,"h":0.1170,
     "score":0.9149}]}
  path is the PATH named on the command line joined with the file's path below it.
  bytes and mtime_ns are the file's size and modification time when it was scanned.
  width and height are the photo's size as displayed, after its EXIF orientation;
  x, y (left, top), w, h are fractions of that width and height (four decimals, not
  clamped at the edges), score 0-1, best first. A photo that cannot be read gets
    {"path":...,"bytes":...,"mtime_ns":...,"error":"why"}
  and the scan goes on. So does every path below a named folder that cannot be
  looked into: a folder that cannot be listed or entered, a link that leads
  nowhere, a path longer than the system allows (bytes and mtime_ns are null
  when the path's status cannot be read at all): nothing that cannot be looked
  into is passed over in silence. Output is UTF-8; a path that is not valid
  UTF-8 keeps each undecodable byte 0xXY as the escape \\udcXY (Python's
  surrogateescape: os.fsencode(json.loads(line)["path"]) gives the name back).

what is scanned:
  Files and folders, folders recursively in a stable order (by name, byte-wise),
  following symbolic links and entering each folder once. In a folder, names ending
  in .jpg .jpeg .jpe .jfif .png .webp .tif .tiff .bmp .dib .gif (any case) are
  photos, and get an error line when they are not (a folder with such a name is
  not entered); other files are skipped. A file named on the command line is
  always scanned. Formats read: JPEG (also multi-picture), PNG, WebP, TIFF, BMP,
  GIF (the first frame).

decoding:
  Photos are decoded in ${processes} processes of their own, started once, so that a
  photo no decoder can handle costs that photo only. Each has two limits:
  --decode-memory MIB (default ${memory}) caps each process's memory (its address
    space). ${memory} MiB: two of them and glintbox at the largest canvas (0.8 GB)
    fit a 4 GiB job (Slurm, Kubernetes, a container). A 12-megapixel phone JPEG
    takes under 100 MB, a PNG of 179 million pixels 0.73 GB. A photo that needs
    more gets "decoding needs more than ${memory} MiB"; where the format allows, the
    need is worked out from the sizes the file declares before any pixel is
    read (a progressive JPEG counts at its full size, whatever the reduction).
  --decode-seconds S (default ${seconds}) is the time one photo may take; one that
    takes longer gets "decoding took longer than ${seconds} s". The slowest healthy
    photos measured took up to 8 s (179 million pixels as WebP or PNG).
  A process that runs out of memory, crashes or overruns is replaced, its photo
  gets a line that says why, and the scan goes on: a resume always makes progress.
  More than 179 million pixels to decode (Pillow's limit; a JPEG counts at the
  reduced size it is decoded at, unless progressive) are refused unread.
  What a decoder prints is part of the photo's error, e.g.
  "decoding error: ZIPDecode: Decoding error at scanline 0" for a broken TIFF.

the canvas:
  --max-side S runs glintbox on S x S frames (a multiple of 32 wastes nothing);
  S is at most ${largest}: glintbox takes about 50 bytes a canvas pixel (0.8 GB at
  ${largest}). Larger canvases find smaller faces in crowds and take longer; see the
  project's docs/scanning.md for the measurements. With a fixed-input model such
  as yunet_s_640_640.onnx, S must not exceed its size. --max-side 0 runs glintbox
  at each photo's full size; a photo glintbox cannot take at its size (larger
  than a fixed-input model, or more than its memory allows) gets an error line.

the output file:
  --out FILE belongs to the scan that holds it:
  - A FILE that is not empty and in which no line is a scan's line is refused
    (status 1) and left as it is.
  - The scan holds an exclusive lock (flock) on FILE for its whole run: a second
    scan given the same FILE refuses at once (status 1) and changes nothing. On
    NFS, Linux turns the lock into one the server keeps, so it holds between
    hosts too (the server must offer locking).
  - Every line is written whole with one write. If a write fails (disk full),
    FILE is cut back to its last whole line and the scan ends with status 2.

resuming:
  Run the same command again with the same --out: photos that already have a line
  there with the same path, bytes and mtime_ns are skipped; a photo whose file
  changed, whose line is an error line, or whose line cannot be read (damaged,
  nested too deep, not a scan's line) is scanned again (the newer line for a path
  is the later one). A partial last line that a stopped scan left (it starts
  with {"path":") is cut off first; any other partial last line is kept and
  ended with a newline. Ctrl-C or SIGTERM stop the scan after whole lines.

several machines:
  --shard K/N scans the photos whose path below the named folder (for a file named
  on the command line: its name), as bytes, gives K as
  int.from_bytes(sha1(path).digest(), "big") % N. Scan shard K on machine K into
  its own file and concatenate the files (GNU parallel, Slurm: docs/scanning.md).
  A share whose job is run twice at once (a requeued task while the first still
  runs) is scanned once: the second refuses on the lock, and a rerun after the
  first has ended resumes from the file.

exit status:
  0 every photo got its line (error lines included).
  1 nothing was scanned: a usage error; a model or options glintbox refuses
    (glintbox runs once on empty input at the canvas before any photo is read;
    its own line is shown, no photo); an --out that is not a scan's or is in use;
    standard output closed and no --out.
  2 glintbox failed during the scan (its "glintbox:" line is shown with the photo
    it failed on, or the signal that ended it), a decoding process could not be
    started, or the output could not be written.
  130 / 143 stopped by SIGINT / SIGTERM after whole lines.
""").substitute(processes=DECODE_PROCESSES, memory=DEFAULT_DECODE_MEMORY_MIB,
           seconds=DEFAULT_DECODE_SECONDS, largest=LARGEST_MAX_SIDE)

# False when the scan started with its standard error closed: messages are dropped.
stderr_open = True


def say(text):
    """Writes text to standard error, if it is open; a reader that left is ignored."""
    if not stderr_open:
        return
    data = memoryview(text.encode("utf-8", "surrogateescape"))
    try:
        while data:
            data = data[os.write(2, data):]
    except OSError:
        pass


def fail(status, message):
    say("{}: {}\n".format(PROGRAM, message))
    sys.exit(status)


def usage_error(message):
    fail(1, "{} (see {} --help)".format(message, PROGRAM))


def refused(refusal):
    """Ends the scan (status 1) with the line of a Refused."""
    (usage_error if refusal.usage else lambda message: fail(1, message))(str(refusal))


def reopen_closed_streams():
    """The standard descriptors (0, 1, 2) that were closed; each now reads and
    writes /dev/null, so that no file or pipe the scan opens takes its number."""
    closed = set()
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            closed.add(fd)
    for fd in sorted(closed):
        null = os.open(os.devnull, os.O_RDWR)  # the lowest free number: fd itself
        if null != fd:
            os.dup2(null, fd)
            os.close(null)
    return closed


# ---------------------------------------------------------------- options

_libc = ctypes.CDLL(None)
_libc.strtof.restype = ctypes.c_float
_libc.strtof.argtypes = (ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p))


def strtof_whole(text):
    """text read by C's strtof, as glintbox reads --score and --nms (a 32-bit
    float, C locale); None unless the whole text is the number."""
    data = os.fsencode(text)
    buffer = ctypes.create_string_buffer(data)
    end = ctypes.c_void_p()
    value = _libc.strtof(buffer, ctypes.byref(end))
    if not data or (end.value or 0) - ctypes.addressof(buffer) != len(data):
        return None
    return value


def fraction(text):
    """--score and --nms: read and checked as glintbox reads and checks them;
    the 32-bit value it reads is passed on."""
    value = strtof_whole(text)
    if value is None:
        raise argparse.ArgumentTypeError("not a number: {!r}".format(text))
    if not 0 < value < 1:
        raise argparse.ArgumentTypeError(
            "{} is {!r} as glintbox reads it (a 32-bit float): give a number strictly "
            "between 0 and 1".format(text, value))
    return value


def max_side_value(text):
    value = int(text)
    if not 0 <= value <= LARGEST_MAX_SIDE:
        raise ValueError(text)
    return value


def memory_value(text):
    value = int(text)
    if value < LEAST_DECODE_MEMORY_MIB:
        raise ValueError(text)
    return value


def seconds_value(text):
    value = float(text)
    if not 0 < value < math.inf:
        raise ValueError(text)
    return value


def shard_value(text):
    found = re.fullmatch(r"(\d+)/(\d+)", text)
    if not found or not int(found.group(1)) < int(found.group(2)):
        raise ValueError(text)
    return int(found.group(1)), int(found.group(2))


shard_value.__name__ = "K/N (0 <= K < N)"
max_side_value.__name__ = "whole number from 0 to {}".format(LARGEST_MAX_SIDE)
memory_value.__name__ = "whole number of MiB, at least {}".format(LEAST_DECODE_MEMORY_MIB)
seconds_value.__name__ = "number of seconds > 0"


def parse_args(argv, glintbox):
    parser = argparse.ArgumentParser(
        prog=PROGRAM, description="Finds the faces in photos and folders of photos with "
        "glintbox, one JSON line per photo.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.error = usage_error
    parser.add_argument("paths", nargs="+", metavar="PATH", help="photos and folders")
    parser.add_argument("--out", metavar="FILE",
                        help="append the lines to FILE, locked, and resume from it "
                        "(default: stdout)")
    parser.add_argument("--max-side", type=max_side_value, default=DEFAULT_MAX_SIDE,
                        metavar="S", help="the canvas is S x S pixels, S at most {}; 0: every "
                        "photo at full size, one glintbox per size (default %(default)s)".format(
                            LARGEST_MAX_SIDE))
    parser.add_argument("--shard", type=shard_value, metavar="K/N",
                        help="scan only share K of N (0 <= K < N)")
    parser.add_argument("--model", default=os.environ.get("GLINTBOX_MODEL"), metavar="ONNX",
                        help="YuNet model (default: $GLINTBOX_MODEL)")
    parser.add_argument("--glintbox", default=glintbox, metavar="BIN",
                        help="the glintbox program (default: {})".format(
                            glintbox or "none found: neither installed with the glintbox "
                            "package nor on PATH"))
    parser.add_argument("--score", type=fraction, metavar="T",
                        help="glintbox's score threshold (its default: 0.6)")
    parser.add_argument("--nms", type=fraction, metavar="T",
                        help="glintbox's overlap threshold (its default: 0.3)")
    parser.add_argument("--decode-memory", type=memory_value, default=DEFAULT_DECODE_MEMORY_MIB,
                        metavar="MIB", help="memory ceiling of each decoding process "
                        "(default %(default)s; see decoding below)")
    parser.add_argument("--decode-seconds", type=seconds_value,
                        default=DEFAULT_DECODE_SECONDS, metavar="S",
                        help="time limit for decoding one photo (default %(default)s; "
                        "see decoding below)")
    parser.add_argument("--quiet", action="store_true",
                        help="no progress line (shown only when stderr is a terminal)")
    args = parser.parse_args(argv)
    if not args.model:
        usage_error("--model is required (or set GLINTBOX_MODEL)")
    if args.glintbox is None:
        usage_error("cannot find glintbox: neither installed with the glintbox package nor on "
                    "PATH (use --glintbox)")
    if not os.access(args.glintbox, os.X_OK) or os.path.isdir(args.glintbox):
        usage_error("cannot run glintbox: {} (use --glintbox)".format(args.glintbox))
    check_model(args.model)
    return args


def check_model(path):
    """Ends the scan (status 1) unless the model is a file that can be read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
        try:
            mode = os.fstat(fd).st_mode
        finally:
            os.close(fd)
    except OSError as error:
        usage_error("cannot read the model {}: {}".format(path, error.strerror or error))
    if not stat.S_ISREG(mode):
        usage_error("cannot read the model {}: {}".format(
            path, "it is a folder" if stat.S_ISDIR(mode) else "not a regular file"))


def check_glintbox(args, canvas):
    """Runs glintbox once on empty input at the canvas: the model and the
    options it refuses end the scan (status 1) with its own line, before any
    photo is read."""
    try:
        Detector(args.model, *canvas, score=args.score, nms=args.nms,
                 program=args.glintbox).close()
    except GlintboxError as error:
        fail(1, "glintbox refuses the model or the options at a {}x{} canvas: {}".format(
            canvas[0], canvas[1], error))
    except OSError as error:
        fail(1, "cannot start {}: {}".format(args.glintbox, error.strerror or error))


class Progress:
    """done/total, photos/s and time left on one terminal line of stderr."""

    def __init__(self, total, enabled):
        self.total = total
        self.enabled = enabled
        self.done = 0
        self.start = time.monotonic()
        self.last = 0.0
        self.shown = False

    def step(self):
        self.done += 1
        now = time.monotonic()
        if self.enabled and (now - self.last >= PROGRESS_SECONDS or self.done == self.total):
            self.last = now
            rate = self.done / max(now - self.start, 1e-6)
            left = (self.total - self.done) / rate if rate > 0 else 0
            say("\r\033[K{}: {}/{} photos, {:.1f} photos/s, {} left".format(
                PROGRAM, self.done, self.total, rate, clock(left)))
            self.shown = True

    def clear(self):
        if self.shown:
            say("\r\033[K")
            self.shown = False

    def finish(self, skipped):
        if self.enabled:
            self.clear()
            elapsed = time.monotonic() - self.start
            say("{}: {} photos in {} ({:.1f} photos/s){}\n".format(
                PROGRAM, self.done, clock(elapsed), self.done / max(elapsed, 1e-6),
                ", {} already done".format(skipped) if skipped else ""))


def clock(seconds):
    seconds = int(round(seconds))
    hours, rest = divmod(seconds, 3600)
    return "{}:{:02d}:{:02d}".format(hours, *divmod(rest, 60)) if hours else \
        "{}:{:02d}".format(*divmod(rest, 60))


class Interrupted(Exception):
    pass


class GlintboxFailed(Exception):
    pass


# ---------------------------------------------------------------- scanning

def refuses_photo_size(error):
    """True when glintbox, started for one photo size (--max-side 0), refused
    that size before answering anything."""
    return ((error.status == 1 and error.line.endswith("the frame is larger than the model's "
                                                       "fixed input"))
            or (error.status == 2 and error.line.endswith(": out of memory")))


class _AnyOf:
    """Set when any of the events is: what pool.decode() looks at to stop."""

    def __init__(self, *events):
        self.events = events

    def is_set(self):
        return any(event.is_set() for event in self.events)


def scan_group(group, canvas, args, pool, emit, stop):
    """Runs one glintbox with a canvas[0] x canvas[1] frame over the photos of
    group, in order, emitting each photo's line. Decoding runs ahead in the
    pool's processes."""
    sent = collections.deque()  # ("frame", photo, answer) or ("error", photo, message)
    counts = {"answered": 0, "emitted": 0}
    # The stream takes the frames on a thread of its own; the pool is not for
    # two threads, so that one must be done with it before this returns.
    handover = threading.Lock()
    abandoned = threading.Event()
    decoding = {"started": False, "ended": threading.Event()}

    def frames():
        with handover:
            if abandoned.is_set():
                return
            decoding["started"] = True
        try:
            for photo, outcome in pool.decode(group, canvas, args.max_side,
                                              _AnyOf(stop, abandoned)):
                if isinstance(outcome, str):
                    sent.append(("error", photo, outcome))
                    continue
                answer, frame = outcome
                sent.append(("frame", photo, answer))
                yield frame
        finally:
            decoding["ended"].set()

    def emit_line(photo, fields):
        emit(photo, fields)
        counts["emitted"] += 1

    def emit_errors():
        while sent and sent[0][0] == "error":
            _, photo, message = sent.popleft()
            emit_line(photo, {"error": message})

    try:
        try:
            with Detector(args.model, *canvas, score=args.score, nms=args.nms,
                          program=args.glintbox) as detector:
                for result in detector.stream(frames()):
                    emit_errors()
                    kind, photo, answer = sent.popleft()
                    assert kind == "frame", "a line for a photo that was not sent"
                    counts["answered"] += 1
                    faces = photos.faces_on_photo(result.faces, canvas, answer["image"])
                    emit_line(photo, {"width": answer["width"], "height": answer["height"],
                                      "faces": faces})
        finally:
            with handover:
                abandoned.set()
                started = decoding["started"]
            if started:
                decoding["ended"].wait()
        emit_errors()
    except GlintboxError as error:
        emit_errors()
        if stop.is_set():
            raise Interrupted() from None  # e.g. Ctrl-C reached glintbox too
        if args.max_side == 0 and counts["answered"] == 0 and refuses_photo_size(error):
            for photo in group[counts["emitted"]:]:
                emit(photo, {"error": "glintbox cannot take the photo at its full size "
                                      "({}x{}): {}".format(canvas[0], canvas[1], error.line)})
            return
        failed = next((entry[1].path for entry in sent if entry[0] == "frame"), None)
        raise GlintboxFailed("{}{}".format(
            "{}: ".format(failed) if failed is not None else "", error)) from None
    except DecodingFailed as error:
        raise GlintboxFailed(str(error)) from None
    except OSError as error:  # only the Detector can raise it here: glintbox did not start
        raise GlintboxFailed("cannot start {}: {}".format(args.glintbox,
                                                          error.strerror or error)) from None


def canvas_groups(todo, args, pool, emit, stop):
    """(photos, canvas size) pairs: one square canvas for all, or with max_side 0
    one group per size as displayed (the header says it), first seen first."""
    if not todo:
        return
    if args.max_side > 0:
        yield todo, (args.max_side, args.max_side)
        return
    groups = {}
    for photo, outcome in pool.decode(todo, None, 0, stop):
        if isinstance(outcome, str):
            emit(photo, {"error": outcome})
        else:
            groups.setdefault(tuple(outcome[0]["size"]), []).append(photo)
    for size, group in groups.items():
        yield group, size


def scan(args, pool, output, done, stop):
    """Lists the photos and scans those not done; returns the exit status."""
    found = find_photos(args.paths)
    if args.shard is not None:
        index, count = args.shard
        found = [f for f in found if shard_of(f[1], count) == index]
    todo, listing_errors = [], []
    skipped = 0
    for path, key, listing_error in found:
        size, mtime_ns = file_identity(path)
        photo = Photo(path, key, size, mtime_ns)
        if listing_error is not None:
            listing_errors.append((photo, listing_error))
        elif (path, size, mtime_ns) in done:
            skipped += 1
        else:
            todo.append(photo)

    progress = Progress(len(todo) + len(listing_errors),
                        stderr_open and os.isatty(2) and not args.quiet)
    output_is_terminal = os.isatty(output.fd)
    counts = {"lines": 0}

    def emit(photo, fields):
        record = {"path": photo.path, "bytes": photo.size, "mtime_ns": photo.mtime_ns}
        record.update(fields)
        if output_is_terminal:
            progress.clear()
        output.write(line_bytes(record))
        counts["lines"] += 1
        progress.step()

    try:
        for photo, message in listing_errors:
            emit(photo, {"error": message})
        for group, canvas in canvas_groups(todo, args, pool, emit, stop):
            if stop.is_set():
                raise Interrupted()
            before = counts["lines"]
            scan_group(group, canvas, args, pool, emit, stop)
            if stop.is_set():
                raise Interrupted()
            if counts["lines"] - before != len(group):
                raise GlintboxFailed("glintbox answered {} of {} photos".format(
                    counts["lines"] - before, len(group)))
        if stop.is_set():  # stopped while reading the sizes (--max-side 0)
            raise Interrupted()
    except Interrupted:
        progress.clear()
        say("{}: stopped after {} of {} photos; run the same command again to go on\n".format(
            PROGRAM, counts["lines"], len(todo) + len(listing_errors)))
        return None
    except (GlintboxFailed, OutputFailed, DecodingFailed) as error:
        progress.clear()
        say("{}: {}\n".format(PROGRAM, error))
        return 2
    progress.finish(skipped)
    return 0


def main(argv, glintbox=None):
    """glintbox-scan with the arguments argv; glintbox is --glintbox's default
    (None: the program installed with the package, else glintbox on PATH).
    Returns the exit status (a refusal ends the process with status 1)."""
    global stderr_open
    closed = reopen_closed_streams()
    stderr_open = 2 not in closed
    if glintbox is None:
        with contextlib.suppress(FileNotFoundError):
            glintbox = find_program()
    args = parse_args(argv, glintbox)
    if args.out is None and 1 in closed:
        usage_error("standard output is closed: give --out FILE")
    stop = threading.Event()
    received = []

    def on_signal(signum, _frame):
        received.append(signum)
        stop.set()
        signal.signal(signum, signal.SIG_DFL)  # a second one ends the scan at once

    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, on_signal)

    check_glintbox(args, (args.max_side, args.max_side) if args.max_side else (32, 32))
    try:
        output, done = open_output(args.out) if args.out else (standard_output(), set())
    except Refused as refusal:
        refused(refusal)
    pool = DecodePool(args.decode_memory, args.decode_seconds)
    try:
        pool.start()
        status = scan(args, pool, output, done, stop)
    except DecodingFailed as error:
        fail(2, str(error))
    except Refused as refusal:
        refused(refusal)
    finally:
        pool.close()
    return 128 + (received[0] if received else signal.SIGINT) if status is None else status


