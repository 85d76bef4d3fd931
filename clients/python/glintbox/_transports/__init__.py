"""The ways a Detector reaches a glintbox: the program itself (process) or a
stand-in in this process for exact tests (mock, imported when asked for),
both channels (base)."""
from .base import CLOSE_GRACE_SECONDS, CLOSED, Channel, Stopped, Ticket
from .process import ProcessChannel

__all__ = ["CLOSE_GRACE_SECONDS", "CLOSED", "Channel", "ProcessChannel", "Stopped", "Ticket"]
