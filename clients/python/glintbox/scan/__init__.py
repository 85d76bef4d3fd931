"""glintbox-scan: the faces in folders of photos, one JSON line per photo.

The command (`glintbox-scan --help`, or `python3 -m glintbox.scan`) runs on
Linux and needs Pillow 9.1 or later: the wheel's extra `glintbox[scan]`, or
Debian's python3-pil. Its parts, one concern each, in the order a photo
meets them:

    command    what it needs first (Linux, Pillow); session, one run of it;
               options and helptext, its command line and --help (manpage
               renders the same as roff); messages, its lines on stderr;
               errors, the ways a scan ends early
    walk       which files of the named folders are photos, and their shares
    run        the scan: listed -> decoded -> detected -> written (progress:
               the line on stderr and the time left)
    photo_scan one photo through glintbox at an effort, its views decoded by
               the pool
    views      the views of a photo an effort calls for (finding: the stages
               in order; merging: their faces as the photo's), shared with
               glintbox.find_faces
    pool       the decoding processes (worker: one of them as the scan sees
               it; decoder: its own code; deaf: started deaf to Ctrl-C;
               limits: their memory and time)
    photos     a photo decoded upright by Pillow (opening: the checks before
               any pixel is read; sizes: what decoding would take, from the
               header; photo_errors: what a photo is told)
    canvas     a decoded photo or view as glintbox's frame
    geometry   where a photo goes on the canvas and its faces come back to
    output     the output file: the scan's lines, resuming, the lock
    thresholds --score and --nms read as glintbox reads them

Every decoding process imports this package first (it is started as the
module glintbox.scan.decoder): this file hands names on and defines nothing.
"""
from .command import main
from .errors import Refused

__all__ = ["main", "Refused"]
