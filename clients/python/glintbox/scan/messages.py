"""What the scan says on standard error, each message one whole line
starting "glintbox-scan: ", and nothing at all when standard error was
closed when the scan started (its status still tells the outcome)."""
import os

PROGRAM = "glintbox-scan"

# False when the scan started with its standard error closed.
_stderr = {"open": True}


def stderr_closed() -> None:
    """From now on nothing is written to standard error."""
    _stderr["open"] = False


def stderr_is_terminal() -> bool:
    return _stderr["open"] and os.isatty(2)


def say(text: str) -> None:
    """Writes text to standard error as it is (a progress line, a message);
    a reader that left is ignored."""
    if not _stderr["open"]:
        return
    data = memoryview(text.encode("utf-8", "surrogateescape"))
    try:
        while data:
            data = data[os.write(2, data):]
    except OSError:
        pass


def tell(message: str) -> None:
    """One message line: "glintbox-scan: message"."""
    say("{}: {}\n".format(PROGRAM, message))
