"""Starting the scan's helper processes (glintbox, the decoding processes)
deaf to the signals that stop the scan.

A terminal's Ctrl-C reaches every process of the foreground group, and a
batch scheduler's requeue or preemption (Slurm) signals every process of the
task. The scan decides when to stop: it finishes the photos under way and
ends its helpers' input. A helper killed by the signal first would give its
photo a wrong error line, or none. Signals blocked when a process starts stay
blocked in it (the mask survives fork and exec), so they are blocked around
each start. A signal that comes meanwhile goes to another thread of the scan
or waits for the block to end: the scan's own handler sees it either way.
"""
import contextlib
import signal
from typing import Iterator

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)


@contextlib.contextmanager
def stop_signals_blocked() -> Iterator[None]:
    """Blocks SIGINT and SIGTERM in this thread for the block: processes
    started in it begin with them blocked."""
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)
