"""The scan itself, one straight path: the photos listed (walk) → decoded
ahead in the pool's processes → answered by one glintbox → one line each
(output), with the progress line beside it."""
import argparse
import collections
import threading
from typing import Any, Callable, Deque, Dict, Iterator, List, Optional, Set, Tuple

from .. import Detector, GlintboxError
from .deaf import stop_signals_blocked
from .errors import DecodingFailed, GlintboxFailed, Interrupted, OutputFailed, ReaderGone
from .geometry import faces_on_photo
from .messages import stderr_is_terminal, tell
from .output import Key, Output, line_bytes
from .pool import DecodePool, StopFlag
from .progress import Progress
from .walk import Photo, file_identity, find_photos, shard_of

Canvas = Tuple[int, int]
# Writes one photo's line: the photo, the decoder's answer (for the identity
# of the file decoded, when it was opened) and the line's fields.
Emit = Callable[[Photo, Dict[str, Any], Dict[str, Any]], None]


def refuses_photo_size(error: GlintboxError) -> bool:
    """True when glintbox, started for one photo size (--max-side 0), refused
    that size before answering anything."""
    return ((error.status == 1 and error.line.endswith("the frame is larger than the model's "
                                                       "fixed input"))
            or (error.status == 2 and error.line.endswith(": out of memory")))


class _AnyOf:
    """Set when any of the events is: what pool.decode() looks at to stop."""

    def __init__(self, *events: StopFlag):
        self.events = events

    def is_set(self) -> bool:
        return any(event.is_set() for event in self.events)


def open_detector(args: argparse.Namespace, canvas: Canvas) -> Detector:
    """glintbox for the canvas, deaf to the signals that stop the scan (the
    scan ends its input instead, so the photos under way get their lines)."""
    with stop_signals_blocked():
        return Detector(args.model, *canvas, score=args.score, nms=args.nms,
                        program=args.glintbox)


def scan_group(group: List[Photo], canvas: Canvas, args: argparse.Namespace, pool: DecodePool,
               emit: Emit, stop: threading.Event) -> None:
    """Runs one glintbox with a canvas[0] x canvas[1] frame over the photos of
    group, in order, emitting each photo's line. Decoding runs ahead in the
    pool's processes."""
    sent: Deque[Tuple[Photo, Dict[str, Any]]] = collections.deque()  # in order, errors too
    counts = {"answered": 0, "emitted": 0}
    # The stream takes the frames on a thread of its own; the pool is not for
    # two threads, so that one must be done with it before this returns.
    handover = threading.Lock()
    abandoned = threading.Event()
    decoding = {"started": False}
    decoding_ended = threading.Event()

    def frames() -> Iterator[bytes]:
        with handover:
            if abandoned.is_set():
                return
            decoding["started"] = True
        try:
            for photo, (answer, frame) in pool.decode(group, canvas, args.max_side,
                                                      _AnyOf(stop, abandoned)):
                sent.append((photo, answer))
                if "error" not in answer:
                    yield frame
        finally:
            decoding_ended.set()

    def emit_line(photo: Photo, answer: Dict[str, Any], fields: Dict[str, Any]) -> None:
        emit(photo, answer, fields)
        counts["emitted"] += 1

    def emit_errors() -> None:
        while sent and "error" in sent[0][1]:
            photo, answer = sent.popleft()
            emit_line(photo, answer, {"error": answer["error"]})

    try:
        try:
            with open_detector(args, canvas) as detector:
                for result in detector.stream(frames()):
                    emit_errors()
                    photo, answer = sent.popleft()
                    counts["answered"] += 1
                    faces = faces_on_photo(result.faces, canvas, answer["image"])
                    emit_line(photo, answer, {"width": answer["width"],
                                              "height": answer["height"], "faces": faces})
        finally:
            with handover:
                abandoned.set()
                started = decoding["started"]
            if started:
                decoding_ended.wait()
        emit_errors()
    except GlintboxError as error:
        emit_errors()
        if stop.is_set():
            raise Interrupted() from None
        if args.max_side == 0 and counts["answered"] == 0 and refuses_photo_size(error):
            for photo in group[counts["emitted"]:]:
                emit(photo, {}, {"error": "glintbox cannot take the photo at its full size "
                                          "({}x{}): {}".format(canvas[0], canvas[1], error.line)})
            return
        failed = sent[0][0].path if sent else None
        raise GlintboxFailed("{}{}".format(
            "{}: ".format(failed) if failed is not None else "", error)) from None
    except OSError as error:  # only the Detector can raise it here: glintbox did not start
        raise GlintboxFailed("cannot start {}: {}".format(args.glintbox,
                                                          error.strerror or error)) from None


def canvas_groups(todo: List[Photo], args: argparse.Namespace, pool: DecodePool, emit: Emit,
                  stop: threading.Event) -> Iterator[Tuple[List[Photo], Canvas]]:
    """(photos, canvas size) pairs: one square canvas for all, or with max_side 0
    one group per size as displayed (the header says it), first seen first."""
    if not todo:
        return
    if args.max_side > 0:
        yield todo, (args.max_side, args.max_side)
        return
    groups: Dict[Canvas, List[Photo]] = {}
    for photo, (answer, _) in pool.decode(todo, None, 0, stop):
        if "error" in answer:
            emit(photo, answer, {"error": answer["error"]})
        else:
            groups.setdefault(tuple(answer["size"]), []).append(photo)  # type: ignore[arg-type]
    for size, group in groups.items():
        yield group, size


def scan(args: argparse.Namespace, pool: DecodePool, output: Output, done: Set[Key],
         stop: threading.Event) -> Optional[int]:
    """Lists the photos and scans those not done; returns the exit status
    (None: stopped by a signal)."""
    found = find_photos(args.paths)
    if args.shard is not None:
        index, count = args.shard
        found = [f for f in found if shard_of(f[1], count) == index]
    todo: List[Photo] = []
    listing_errors: List[Tuple[Photo, str]] = []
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

    progress = Progress(len(todo) + len(listing_errors), stderr_is_terminal() and not args.quiet)
    output_is_terminal = output.is_terminal()
    counts = {"lines": 0}

    def emit(photo: Photo, answer: Dict[str, Any], fields: Dict[str, Any]) -> None:
        # The identity of the file that was decoded, when it was opened: the
        # listing's may be older (the file replaced since).
        opened = "bytes" in answer and answer["bytes"] is not None
        record = {"path": photo.path,
                  "bytes": answer["bytes"] if opened else photo.size,
                  "mtime_ns": answer["mtime_ns"] if opened else photo.mtime_ns}
        record.update(fields)
        if output_is_terminal:
            progress.clear()
        output.write(line_bytes(record))
        counts["lines"] += 1
        progress.step()

    try:
        for photo, message in listing_errors:
            emit(photo, {}, {"error": message})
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
        tell("stopped after {} of {} photos; run the same command again to go on".format(
            counts["lines"], len(todo) + len(listing_errors)))
        return None
    except ReaderGone:
        progress.clear()
        raise
    except (GlintboxFailed, OutputFailed, DecodingFailed) as error:
        progress.clear()
        tell(str(error))
        return 2
    progress.finish(skipped)
    return 0
