"""find_faces: every face of one photo or image of any size, through the
views glintbox-scan uses at the same effort (glintbox.scan.views plans them
and merges their faces: the same code). Needs Pillow, as the scan does (the
extra glintbox[scan])."""
from __future__ import annotations

import os
import sys
from typing import Any, List, Optional, Tuple, Union

from ._client import Detector
from ._models import Face

Path = Union[str, "os.PathLike[str]"]


def _image(image: Any) -> Tuple[Any, Optional[str]]:
    """(an upright RGB Pillow image, or None for a file; the file's path)."""
    numpy = sys.modules.get("numpy")  # an array can only come from a caller that has it
    if isinstance(image, (str, os.PathLike)):
        return None, os.fspath(image)
    from PIL import Image
    if numpy is not None and isinstance(image, numpy.ndarray):
        if image.dtype != numpy.uint8 or image.ndim != 3 or image.shape[2] != 3:
            raise ValueError("expected a uint8 array of shape (height, width, 3) in BGR order, "
                             "got a {} array of shape {}".format(image.dtype, image.shape))
        return Image.fromarray(numpy.ascontiguousarray(image[:, :, ::-1])), None
    if isinstance(image, Image.Image):
        return image.convert("RGB"), None
    raise TypeError("expected a photo's path, a Pillow image or a NumPy BGR array, got {}"
                    .format(type(image).__name__))


def find_faces(image: Any, model: Optional[Path] = None, *, effort: str = "normal",
               max_side: int = 640, score: Optional[float] = None,
               nms: Optional[float] = None, program: Optional[Path] = None,
               detector: Optional[Detector] = None) -> List[Face]:
    """Every face of one photo, best score first, as glintbox-scan finds them
    at the same effort and canvas: fractions of the image (x, y, w, h) and
    face.pixels in its pixels.

    image: a photo's path (decoded upright by its EXIF orientation, as the
    scan decodes it), a Pillow image, or a NumPy uint8 array of shape
    (height, width, 3) in BGR order (as OpenCV gives). effort: "fast" (one
    view of the whole image), "normal" (finer views where the first shows a
    crowd, small faces or none) or "thorough" (finer views everywhere).
    max_side: the canvas glintbox runs at. model, score, nms, program: as for
    Detector; or detector: a Detector of max_side x max_side to use (kept
    open), for many calls. Raises PhotoError (a photo that cannot be read),
    ValueError, TypeError, OSError and GlintboxError as the scan and Detector do.
    """
    from .scan import canvas as cut
    from .scan import finding, geometry, merging, photos, views
    if effort not in views.EFFORTS:
        raise ValueError("effort must be one of {}, got {!r}".format(
            ", ".join(views.EFFORTS), effort))
    upright, path = _image(image)
    if path is not None:
        with photos.open_photo(path) as file:
            whole = photos.decode_file(file, max_side)
        width, height = whole.width, whole.height
        frame_image = whole.image
    else:
        width, height = upright.size
        frame_image = upright
        fitted = geometry.fit_size(width, height, max_side)
        if fitted != upright.size:
            frame_image = photos.reduce_to(upright, fitted)
    own = detector is None
    if detector is not None and (detector.width, detector.height) != (max_side, max_side):
        raise ValueError("detector is for {}x{} frames, not the {}x{} canvas".format(
            detector.width, detector.height, max_side, max_side))
    if detector is None:
        if model is None:
            raise TypeError("find_faces needs model (the YuNet ONNX file) or detector")
        detector = Detector(model, max_side, max_side, score=score, nms=nms, program=program)
    glintbox = detector
    try:
        faces = glintbox.detect(photos.bgr_frame(frame_image, max_side, max_side))

        def show(planned: List[views.View]) -> List[List[Face]]:
            if path is not None:
                with photos.open_photo(path) as file:
                    source, scale = photos.decode_source(
                        file, max(view.scale for view in planned), max_side)
                picture = source.image
            else:
                picture, scale = upright, 1.0
            return [glintbox.detect(cut.view_frame(picture, scale, view, max_side))
                    for view in planned]

        boxes, _ = finding.find_on_photo(effort, width, height, max_side,
                                         0.30000001192092896 if nms is None else nms, faces,
                                         show)
    finally:
        if own:
            glintbox.close()
    if boxes is None:
        boxes = merging.boxes_in_view(faces, views.whole_view(width, height, max_side), max_side)
    return [Face(x / width, y / height, w / width, h / height, s, width, height)
            for x, y, w, h, s in boxes]
