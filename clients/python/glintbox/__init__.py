"""glintbox for Python: face detection in a helper process.

    import glintbox
    with glintbox.Detector("face_detection_yunet_2026may.onnx", 640, 480) as detector:
        faces = detector.detect(frame)    # BGR: 640 * 480 * 3 bytes, or a (480, 640, 3) uint8 array
        for result in detector.stream(frames, latest=True):   # a live source: never falls behind
            print(result.index, [face.pixels for face in result.faces])

Detector starts one glintbox program (the one installed with this package, or
`program=`) for frames of one size and checks every frame before sending it.
glintbox.find_faces finds every face of one photo of any size, through the
views glintbox-scan uses (it needs Pillow). glintbox.media decodes photos,
videos and cameras with ffmpeg. Standard
library only; NumPy arrays are taken when given, never required. The wire
between the two: docs/protocol.md.
"""
from typing import TYPE_CHECKING, Any

from ._client import Detector
from ._exceptions import CannotRun, ForkedError, GlintboxError, NotFound, ProtocolError
from ._models import Face, Result
from ._ordered import STREAM_WINDOW
from ._program import find_program, program_versions
from ._protocol import parse_result_line
from .media import DecodeError, ffmpeg_frames, media_size

if TYPE_CHECKING:
    from ._find import find_faces
    from ._transports.mock import MockTransport

__version__ = "0.1.0"

__all__ = ["Detector", "find_faces", "Face", "Result", "GlintboxError", "ProtocolError",
           "ForkedError", "CannotRun", "NotFound", "DecodeError", "MockTransport", "find_program",
           "program_versions", "parse_result_line", "ffmpeg_frames", "media_size",
           "STREAM_WINDOW", "__version__"]


def __getattr__(name: str) -> Any:
    # Imported when first asked for, so that `import glintbox` stays as quick
    # as it was before they were (28 ms on the development machine).
    if name == "find_faces":
        from ._find import find_faces
        return find_faces
    if name == "MockTransport":
        from ._transports.mock import MockTransport
        return MockTransport
    raise AttributeError("module 'glintbox' has no attribute {!r}".format(name))
