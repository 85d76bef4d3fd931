"""The ways a scan ends early, each raised where it is found and turned into
a status and one line by the command (glintbox.scan.command)."""


class Refused(Exception):
    """The scan cannot start (status 1); the message says why. usage: the
    message ends with a pointer to --help."""

    def __init__(self, message: str, usage: bool = False):
        super().__init__(message)
        self.usage = usage


class OutputFailed(Exception):
    """A line could not be written (status 2); the message says why."""


class ReaderGone(Exception):
    """Standard output's reader went away (a broken pipe): the scan ends as a
    process killed by SIGPIPE does, without a message."""


class DecodingFailed(Exception):
    """A decoding process could not be started or could not start working
    (status 2); the message says why."""


class GlintboxFailed(Exception):
    """glintbox failed during the scan (status 2); the message names the
    photo it failed on, when there is one, and glintbox's own line."""


class Interrupted(Exception):
    """SIGINT or SIGTERM asked the scan to stop (status 128 + the signal)."""
