"""The ordered stream: every frame of a source answered, in order, with at most
STREAM_WINDOW frames sent ahead of the results delivered."""
from __future__ import annotations

import collections
import threading
from typing import Any, Callable, Deque, Iterator, List, Optional, Tuple

from ._models import Result
from ._transports import CLOSED, Channel, Stopped, Ticket

# stream() writes at most this many frames ahead of the results it has
# delivered. Two keep glintbox busy (one being inferred, the next waiting in
# its stdin pipe, which glintbox enlarges to hold a frame); the third absorbs
# a consumer's jitter. More would only add lag and memory: each result keeps
# its frame. (bench/python_package.py: 3 delivers the file-fed rate.)
STREAM_WINDOW = 3

Check = Callable[[Any, Optional[int]], memoryview]


def close_source(source: Any, errors: List[BaseException]) -> None:
    """Ends the source (e.g. stops an ffmpeg decoder): the stream owns it."""
    close = getattr(source, "close", None)
    if close is not None:
        try:
            close()
        except Exception as error:  # noqa: BLE001 (raised by the stream after its results)
            errors.append(error)


def ordered_stream(channel: Channel, source: Iterator[Any], check: Check) -> Iterator[Result]:
    cond = threading.Condition()
    sent: Deque[Tuple[int, Any, Ticket]] = collections.deque()  # undelivered, in order
    flags = {"stop": False, "finished": False}
    errors: List[BaseException] = []

    def wake() -> None:
        with cond:
            cond.notify_all()

    def write() -> None:
        index = 0
        try:
            while True:
                with cond:
                    cond.wait_for(lambda: flags["stop"] or channel.stopped
                                  or len(sent) < STREAM_WINDOW)
                    if flags["stop"] or channel.stopped:
                        break
                try:
                    frame = next(source)
                except StopIteration:
                    break
                if flags["stop"]:
                    break
                ticket = channel.send(check(frame, index))
                with cond:
                    sent.append((index, frame, ticket))
                    cond.notify_all()
                index += 1
        except Stopped:
            pass  # closed, or glintbox ended: the consumer sees which
        except BaseException as error:  # noqa: BLE001 (the source's; raised by the stream)
            errors.append(error)
        finally:
            close_source(source, errors)
            with cond:
                flags["finished"] = True
                cond.notify_all()

    channel.add_listener(wake)
    writer = threading.Thread(target=write, daemon=True, name="glintbox stream writer")
    writer.start()
    try:
        while True:
            with cond:
                cond.wait_for(lambda: channel.closing or bool(sent and sent[0][2].done)
                              or (not sent and (flags["finished"] or channel.ended)))
                if channel.closing:
                    return
                if not sent:
                    break
                index, frame, ticket = sent.popleft()
                cond.notify_all()  # room in the window
            if ticket.error is not None:
                if ticket.error is CLOSED:
                    return
                raise channel.ticket_error(ticket)
            yield Result(index, ticket.faces, frame)
        if errors:
            raise errors[0]
        if channel.ended and channel.failure() is not None:
            raise channel.stopped_error()
    finally:
        with cond:
            flags["stop"] = True
            cond.notify_all()
        channel.remove_listener(wake)
