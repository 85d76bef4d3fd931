"""The output file of a scan: its lines (one JSON object per photo, written
whole), reading them back to resume, the partial last line a stopped scan
left, the lock that keeps a second scan out, and cutting the file back to its
last whole line when a write fails."""
import contextlib
import errno
import fcntl
import json
import os
import re
import stat
from typing import Any, BinaryIO, Dict, Optional, Tuple

from .errors import OutputFailed, ReaderGone, Refused

# (path, bytes, mtime_ns) of a photo with a good line, and the effort it was
# made at (a line without one was made by "fast", the only effort there was)
Key = Tuple[str, Optional[int], Optional[int]]
Done = Dict[Key, str]

# A line of --out longer than this is not a scan's line: skipped unread. A
# scan's longest holds a path of 4096 bytes, each escaped (25 kB), and the
# faces of MOST_FRAMES frames of 32 each (768 faces, 60 kB); a glintbox that
# wrote more faces to a line still fits: 64 MiB is a million faces.
LONGEST_LINE = 64 << 20
# Every line the scan writes starts so (its lines are written by json.dumps).
LINE_START = b'{"path":"'


def line_bytes(record: Dict[str, Any]) -> bytes:
    """One JSON line, UTF-8; lone surrogates (undecodable bytes of a file name)
    become \\udcXY escapes so that the line stays valid UTF-8 and round-trips."""
    text = json.dumps(record, ensure_ascii=False, separators=(",", ":"))
    text = re.sub("[\ud800-\udfff]", lambda m: "\\u{:04x}".format(ord(m.group())), text)
    return text.encode("utf-8") + b"\n"


def write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def scan_record(raw: bytes) -> Optional[Dict[str, Any]]:
    """The record of one of the scan's lines (bytes), or None for anything
    else: not JSON, nested too deep, not a photo's line."""
    try:
        record = json.loads(raw)
    except (ValueError, RecursionError):
        return None
    if not isinstance(record, dict) or not isinstance(record.get("path"), str):
        return None
    for key in ("bytes", "mtime_ns"):
        if key not in record or (record[key] is not None and type(record[key]) is not int):
            return None
    if isinstance(record.get("error"), str) or isinstance(record.get("faces"), list):
        return record
    return None


def is_scan_fragment(fragment: bytes) -> bool:
    """True for a partial last line the scan may have left: the start of one
    of its lines, cut short."""
    return ((fragment.startswith(LINE_START) or LINE_START.startswith(fragment))
            and scan_record(fragment) is None)


def read_output(handle: BinaryIO) -> Tuple[Done, int, Optional[int], bytes]:
    """What an existing --out holds, read from its start: ({(path, bytes,
    mtime_ns): effort} of the photos with a good line (the later line for a
    photo is the one that counts), number of scan lines, offset of a partial
    last line or None, that line's first bytes)."""
    done: Done = {}
    lines = 0
    offset = 0
    while True:
        start = offset
        raw = handle.readline(LONGEST_LINE)
        offset += len(raw)
        if not raw:
            return done, lines, None, b""
        if not raw.endswith(b"\n"):
            head = raw
            while len(raw) == LONGEST_LINE and not raw.endswith(b"\n"):
                raw = handle.readline(LONGEST_LINE)  # too long to be ours: skipped unread
                offset += len(raw)
            if not raw.endswith(b"\n"):
                return done, lines, start, head
            continue
        record = scan_record(raw)
        if record is None:
            continue  # not one of the scan's lines: its photo, if any, is scanned again
        lines += 1
        if "faces" in record and "error" not in record:
            effort = record.get("effort", "fast")
            done[(record["path"], record["bytes"], record["mtime_ns"])] = \
                effort if isinstance(effort, str) else "?"


class Output:
    """Where the lines go: a file descriptor, and for a regular file the
    length of its whole lines, to cut it back to when a write fails.
    standard: standard output, whose reader going away (a broken pipe) ends
    the scan as SIGPIPE ends a command, where --out's is a failure."""

    def __init__(self, fd: int, name: str, end: Optional[int], standard: bool = False):
        self.fd = fd
        self.name = name
        self.end = end  # None: not a regular file, nothing can be cut
        self.standard = standard

    def is_terminal(self) -> bool:
        return os.isatty(self.fd)

    def write(self, data: bytes) -> None:
        try:
            write_all(self.fd, data)
        except OSError as error:
            if self.standard and error.errno == errno.EPIPE:
                raise ReaderGone() from None
            how = ""
            if self.end is not None:
                try:
                    os.ftruncate(self.fd, self.end)
                    how = " ({} cut back to its last whole line)".format(self.name)
                except OSError as cut_error:
                    how = " ({} could not be cut back to its last whole line: {})".format(
                        self.name, cut_error.strerror or cut_error)
            raise OutputFailed("writing the output failed: {}{}".format(
                error.strerror or error, how)) from None
        if self.end is not None:
            self.end += len(data)


def open_output(path: str) -> Tuple[Output, Done]:
    """(Output, keys done) for --out: opened for appending, locked for the
    whole scan, its partial last line dealt with. Raises Refused when it
    cannot be written, another scan holds it, or it is not a scan's."""
    try:
        fd = os.open(path, os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NONBLOCK,
                     0o666)  # without blocking: a FIFO with no reader yet
        fcntl.fcntl(fd, fcntl.F_SETFL, fcntl.fcntl(fd, fcntl.F_GETFL) & ~os.O_NONBLOCK)
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return Output(fd, path, None), {}  # a pipe or a device: nothing to resume
    except OSError as error:
        raise Refused("cannot write {}: {}".format(path, error.strerror or error),
                      usage=True) from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except BlockingIOError:
        raise Refused("{} is in use by another scan (it holds the file's lock); "
                      "run this one when it has ended, or give another --out".format(path)) \
            from None
    except OSError as error:
        raise Refused("cannot lock {}: {}".format(path, error.strerror or error)) from None
    try:
        with os.fdopen(os.dup(fd), "rb") as handle:
            done, lines, partial, head = read_output(handle)
        if lines == 0 and os.fstat(fd).st_size > 0:
            raise Refused("{} is not the output of a scan: none of its lines is a scan's line "
                          "(it is left as it is; give another --out)".format(path))
        if partial is not None:
            if is_scan_fragment(head):
                os.ftruncate(fd, partial)  # left by a scan that was stopped mid-line
            else:
                write_all(fd, b"\n")  # someone else's: kept, and our lines start whole
        return Output(fd, path, os.fstat(fd).st_size), done
    except OSError as error:
        raise Refused("cannot write {}: {}".format(path, error.strerror or error),
                      usage=True) from None


def standard_output() -> Output:
    """Output on standard output (fd 1); a regular file can be cut back."""
    end: Optional[int] = None
    with contextlib.suppress(OSError):
        if stat.S_ISREG(os.fstat(1).st_mode):
            end = (os.fstat(1).st_size if fcntl.fcntl(1, fcntl.F_GETFL) & os.O_APPEND
                   else os.lseek(1, 0, os.SEEK_CUR))
    return Output(1, "standard output", end, standard=True)
