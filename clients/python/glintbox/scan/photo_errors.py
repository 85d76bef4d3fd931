"""How a photo that cannot be read is told in its line: the words for a
photo that needs more memory than its decoder may take, and what a decoder
printed on standard error, as one line of words."""
from typing import List

# What a decoder printed is kept to this many characters in a photo's error.
DECODER_WORDS = 300


class PhotoError(Exception):
    """The photo cannot be read; the message says why (without the path)."""


def memory_text(limit: int) -> str:
    """The error of a photo whose decoding needs more than limit bytes."""
    return "decoding needs more than {} MiB".format(limit >> 20)


def decoder_words(printed: bytes) -> str:
    """What a decoder printed on stderr (bytes), as one line of words."""
    lines: List[str] = []
    for line in printed.decode("utf-8", "replace").splitlines():
        line = line.strip().rstrip(".")
        if line and line not in lines:
            lines.append(line)
    text = "; ".join(lines)
    return text if len(text) <= DECODER_WORDS else text[:DECODER_WORDS - 3] + "..."


def with_decoder_words(message: str, printed: bytes) -> str:
    """message, followed by what the decoder printed when it printed anything."""
    words = decoder_words(printed)
    return "{}: {}".format(message, words) if words else message
