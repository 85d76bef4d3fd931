"""Reading glintbox's result line as docs/protocol.md says a reader must:
any JSON object with "frame" (the number expected) and "faces" (objects with
numbers x, y, w, h, score), whatever else it holds, in whatever order and
spacing; anything else refused with ProtocolError and its kind."""
from __future__ import annotations

import json
import math
from typing import Any, Dict, List, NoReturn, Union

from ._exceptions import ProtocolError
from ._models import Face

FACE_KEYS = ("x", "y", "w", "h", "score")


def _not_json(constant: str) -> NoReturn:
    # Python's json takes NaN and Infinity, which JSON does not have.
    raise ValueError("{} is not a JSON number".format(constant))


def _number(value: Any) -> bool:
    """A finite JSON number (not a bool, which Python counts as an int)."""
    return type(value) is int or (type(value) is float and math.isfinite(value))


def _finite(value: Any) -> bool:
    """A number a face can hold: one that is finite as a float (a whole
    number of 400 digits is not)."""
    if type(value) is int:
        try:
            float(value)
        except OverflowError:
            return False
        return True
    return _number(value)


def parse_result_line(line: Union[str, bytes], frame: int, width: int,
                      height: int) -> List[Face]:
    """The faces of one result line (its newline removed; a carriage return
    before it is allowed), read as the answer to frame number frame of a
    width x height stream. Raises ProtocolError naming the line and its
    kind: "not JSON", "missing key", "wrong type" or "wrong frame"."""
    if isinstance(line, bytes):
        try:
            text = line.decode("utf-8")
        except UnicodeDecodeError as error:
            raise ProtocolError("not JSON", line.decode("utf-8", "replace"), str(error)) \
                from None
    else:
        text = line
    try:
        record = json.loads(text, parse_constant=_not_json)
    except (ValueError, RecursionError) as error:
        raise ProtocolError("not JSON", text, str(error)) from None
    if not isinstance(record, dict):
        raise ProtocolError("wrong type", text, "not an object")
    for key in ("frame", "faces"):
        if key not in record:
            raise ProtocolError("missing key", text, "no {!r}".format(key))
    if not _number(record["frame"]):
        raise ProtocolError("wrong type", text, "'frame' is not a number")
    if not isinstance(record["faces"], list):
        raise ProtocolError("wrong type", text, "'faces' is not an array")
    faces = []
    for face in record["faces"]:
        faces.append(_face(face, text, width, height))
    if record["frame"] != frame:
        raise ProtocolError("wrong frame", text, "frame {} where {} was expected".format(
            record["frame"], frame))
    return faces


def _face(face: Any, text: str, width: int, height: int) -> Face:
    if not isinstance(face, dict):
        raise ProtocolError("wrong type", text, "a face is not an object")
    fields: Dict[str, float] = {}
    for key in FACE_KEYS:
        if key not in face:
            raise ProtocolError("missing key", text, "a face has no {!r}".format(key))
        if not _finite(face[key]):
            raise ProtocolError("wrong type", text, "a face's {!r} is not a finite number"
                                .format(key))
        fields[key] = float(face[key])
    return Face(fields["x"], fields["y"], fields["w"], fields["h"], fields["score"], width,
                height)
