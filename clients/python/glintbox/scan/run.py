"""The scan itself, one straight path: the photos listed (walk) → decoded in
the pool's processes → answered by one glintbox at the effort asked
(photo_scan) → one line each, in the order listed (output), with the
progress line beside it.

A few photos go through at once, each on a thread of its own, so that
glintbox always has the next frame waiting while a photo's line is made and
the next photos are decoded; the lines are still written in order."""
import argparse
import threading
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from .. import Detector, GlintboxError
from .deaf import stop_signals_blocked
from .errors import DecodingFailed, GlintboxFailed, Interrupted, OutputFailed, ReaderGone
from .messages import stderr_is_terminal, tell
from .output import Done, Output, line_bytes
from .photo_scan import Given, PhotoScan, Scanned
from .pool import DecodePool
from .progress import Progress
from .walk import Photo, file_identity, find_photos, shard_of

Canvas = Tuple[int, int]
# Writes one photo's line: the photo, the decoder's answer (for the identity
# of the file decoded, when it was opened), the line's fields, the frames.
Emit = Callable[[Photo, Dict[str, Any], Dict[str, Any], int], None]
# Photos under way at once: glintbox has the next frame waiting while a
# line is made; decoding runs this far ahead of glintbox.
PHOTOS_AT_ONCE = 4


def refuses_photo_size(error: GlintboxError) -> bool:
    """True when glintbox, started for one photo size (--max-side 0), refused
    that size before answering anything."""
    return ((error.status == 1 and error.line.endswith("the frame is larger than the model's "
                                                       "fixed input"))
            or (error.status == 2 and error.line.endswith(": out of memory")))


class _AnyOf:
    def __init__(self, *events: threading.Event):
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
    group, emitting their lines in order."""
    cond = threading.Condition()
    done: Dict[int, Optional[Scanned]] = {}  # index -> outcome (None: no line)
    failures: List[Tuple[Photo, BaseException]] = []
    given_up = threading.Event()  # a failure, or the output cannot take more
    order = iter(range(len(group)))

    def work(photos: PhotoScan) -> None:
        while not stop.is_set() and not given_up.is_set():
            with cond:
                index = next(order, None)
            if index is None:
                return
            outcome: Optional[Scanned] = None
            try:
                outcome = photos.scan(group[index])
            except Given:
                pass
            except (GlintboxError, DecodingFailed) as failure:
                with cond:
                    failures.append((group[index], failure))
                given_up.set()
            except ValueError:  # the detector was closed under it: given up
                pass
            finally:
                with cond:
                    done[index] = outcome
                    cond.notify_all()

    answered = 0
    try:
        with open_detector(args, canvas) as detector:
            photos = PhotoScan(detector, pool, args, _AnyOf(stop, given_up))
            workers = [threading.Thread(target=work, args=(photos,), daemon=True,
                                        name="glintbox-scan photo")
                       for _ in range(PHOTOS_AT_ONCE)]
            for worker in workers:
                worker.start()
            try:
                for index, photo in enumerate(group):
                    with cond:
                        cond.wait_for(lambda: index in done or not any(
                            worker.is_alive() for worker in workers))
                        outcome = done.pop(index, None)
                    if outcome is not None:
                        emit(photo, outcome.answer, outcome.fields, outcome.frames)
                        answered += "faces" in outcome.fields
            finally:
                given_up.set()
                for worker in workers:
                    worker.join()
    except OSError as error:  # glintbox did not start
        raise GlintboxFailed("cannot start {}: {}".format(args.glintbox,
                                                          error.strerror or error)) from None
    if not failures:
        return
    photo, failure = failures[0]
    if isinstance(failure, DecodingFailed):
        raise failure
    assert isinstance(failure, GlintboxError)
    if stop.is_set():
        raise Interrupted()
    if args.max_side == 0 and answered == 0 and refuses_photo_size(failure):
        for photo in group:
            emit(photo, {}, {"error": "glintbox cannot take the photo at its full size "
                                      "({}x{}): {}".format(canvas[0], canvas[1], failure.line)}, 0)
        return
    raise GlintboxFailed("{}: {}".format(photo.path, failure))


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
    jobs = [pool.submit(photo, {"canvas": None}) for photo in todo]
    for job in jobs:
        outcome = pool.wait(job, stop)
        if outcome is None:
            return
        answer = outcome[0]
        if "error" in answer:
            emit(job.photo, answer, {"error": answer["error"]}, 0)
        else:
            groups.setdefault((answer["size"][0], answer["size"][1]), []).append(job.photo)
    for size, group in groups.items():
        yield group, size


def scan(args: argparse.Namespace, pool: DecodePool, output: Output, done: Done,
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
    again: Dict[str, int] = {}  # effort -> photos with a good line made at it
    for path, key, listing_error in found:
        size, mtime_ns = file_identity(path)
        photo = Photo(path, key, size, mtime_ns)
        made = done.get((path, size, mtime_ns))
        if listing_error is not None:
            listing_errors.append((photo, listing_error))
        elif made == args.effort:
            skipped += 1
        else:
            todo.append(photo)
            if made is not None:
                again[made] = again.get(made, 0) + 1
    if again:
        tell("{} photos have lines made at another effort ({}): scanning them again at {} "
             "(--effort {} keeps them)".format(sum(again.values()), ", ".join(
                 "{} at {}".format(n, effort) for effort, n in sorted(again.items())),
                 args.effort, " or ".join(sorted(again))))

    progress = Progress(len(todo) + len(listing_errors), stderr_is_terminal() and not args.quiet)
    output_is_terminal = output.is_terminal()
    counts = {"lines": 0}

    def emit(photo: Photo, answer: Dict[str, Any], fields: Dict[str, Any], frames: int) -> None:
        # The identity of the file that was decoded, when it was opened: the
        # listing's may be older (the file replaced since).
        opened = answer.get("bytes") is not None
        record = {"path": photo.path,
                  "bytes": answer["bytes"] if opened else photo.size,
                  "mtime_ns": answer["mtime_ns"] if opened else photo.mtime_ns}
        record.update(fields)
        if output_is_terminal:
            progress.clear()
        output.write(line_bytes(record))
        counts["lines"] += 1
        progress.step(frames)

    try:
        for photo, message in listing_errors:
            emit(photo, {}, {"error": message}, 0)
        for group, canvas in canvas_groups(todo, args, pool, emit, stop):
            if stop.is_set():
                raise Interrupted()
            scan_group(group, canvas, args, pool, emit, stop)
            if stop.is_set():
                raise Interrupted()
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
