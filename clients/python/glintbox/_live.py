"""The live stream (stream(frames, latest=True)): for sources faster than
glintbox, such as cameras. Three parties share one LiveState: a taker reads
the source as fast as it gives frames and keeps only the newest; a sender
keeps one frame in flight, always the newest taken; the consumer gets each
answer unless a newer frame was taken since the frame after it (it would be
more than one frame behind), and then waits for the newest one's answer."""
from __future__ import annotations

import threading
from typing import Any, Iterator, List, Optional, Tuple

from ._models import Result
from ._ordered import Check, close_source
from ._transports import CLOSED, Channel, Stopped, Ticket


class LiveState:
    """What the three parties of a live stream share, under cond."""

    def __init__(self) -> None:
        self.cond = threading.Condition()
        self.stop = False         # the consumer left
        self.hold = False         # the taker pauses while the newest frame's answer is awaited
        self.newest: Optional[Tuple[int, Any, memoryview]] = None  # taken, not yet sent
        self.newest_index = -1    # the index of the newest frame taken
        self.in_flight: Optional[int] = None  # the index of the frame sent, unanswered
        self.answered: Optional[Tuple[int, Any, Ticket]] = None  # the newest answer undelivered
        self.taken_all = False    # the source ended (or failed)
        self.sender_done = False
        self.errors: List[BaseException] = []

    def wake(self) -> None:
        with self.cond:
            self.cond.notify_all()

    def stale(self, index: int) -> bool:
        """An answer for frame index would be more than one frame behind."""
        return index < self.newest_index - 1


def _take(state: LiveState, channel: Channel, source: Iterator[Any], check: Check) -> None:
    def stopping() -> bool:
        return state.stop or channel.stopped

    index = 0
    try:
        while True:
            with state.cond:
                state.cond.wait_for(lambda: stopping() or not state.hold)
                if stopping():
                    break
            try:
                frame = next(source)
            except StopIteration:
                break
            data = check(frame, index)
            with state.cond:
                if stopping():
                    break
                state.newest = (index, frame, data)
                state.newest_index = index
                state.cond.notify_all()
            index += 1
    except BaseException as error:  # noqa: BLE001 (the source's; raised by the stream)
        state.errors.append(error)
    finally:
        close_source(source, state.errors)
        with state.cond:
            state.taken_all = True
            state.cond.notify_all()


def _send(state: LiveState, channel: Channel) -> None:
    # One frame in flight at a time: a second one queued behind it would be
    # older than the newest by the time it is answered.
    try:
        while True:
            with state.cond:
                state.cond.wait_for(lambda: state.stop or channel.stopped
                                    or state.newest is not None or state.taken_all)
                if state.stop or channel.stopped or state.newest is None:
                    break
                index, frame, data = state.newest
                state.newest, state.in_flight = None, index
            ticket = channel.send(data)
            with state.cond:
                state.cond.wait_for(lambda: ticket.done or state.stop)
                if state.stop:
                    break
                state.in_flight, state.answered = None, (index, frame, ticket)
                state.cond.notify_all()
                if ticket.error is not None:
                    break
    except Stopped:
        pass
    finally:
        with state.cond:
            state.sender_done = True
            state.cond.notify_all()


def live_stream(channel: Channel, source: Iterator[Any], check: Check) -> Iterator[Result]:
    state = LiveState()
    channel.add_listener(state.wake)
    threads = [threading.Thread(target=_take, args=(state, channel, source, check), daemon=True,
                                name="glintbox live source"),
               threading.Thread(target=_send, args=(state, channel), daemon=True,
                                name="glintbox live writer")]
    for thread in threads:
        thread.start()
    try:
        while True:
            with state.cond:
                while True:
                    if channel.closing:
                        return
                    if state.answered is not None:
                        index, frame, ticket = state.answered
                        state.answered = None
                        if ticket.error is not None:
                            if ticket.error is CLOSED:
                                return
                            raise channel.ticket_error(ticket)
                        if not state.stale(index):
                            state.hold = False
                            state.cond.notify_all()
                            break
                        state.hold = True  # stale: wait for the newest frame's answer
                        state.cond.notify_all()
                        continue
                    if state.sender_done:
                        if state.errors:
                            raise state.errors[0]
                        if channel.ended and channel.failure() is not None:
                            raise channel.stopped_error()
                        return
                    if state.in_flight is not None and state.stale(state.in_flight):
                        state.hold = True
                        state.cond.notify_all()
                    state.cond.wait()
            yield Result(index, ticket.faces, frame)
    finally:
        with state.cond:
            state.stop = True
            state.cond.notify_all()
        channel.remove_listener(state.wake)
