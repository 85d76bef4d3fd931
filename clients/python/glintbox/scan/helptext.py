"""The words of glintbox-scan --help and of its man page, one source for both
(options.py shows them after the options, manpage.py renders them as roff).

Each section is a title and paragraphs separated by blank lines; a paragraph
whose lines start with "- " is a list, one whose lines start with four spaces
is shown as it is (an example)."""
from typing import List, Tuple

from .geometry import LARGEST_MAX_SIDE
from .limits import DEFAULT_DECODE_MEMORY_MIB, DEFAULT_DECODE_SECONDS, LEAST_DECODE_MEMORY_MIB
from .sizes import MAX_DECODED_PIXELS

SUMMARY = "find the faces in folders of photos, one JSON line per photo"
DESCRIPTION = """\
One glintbox runs for the whole scan on a fixed square canvas: every photo is decoded upright (by
its EXIF orientation), at reduced size where the format allows it, scaled to fit the canvas (never
enlarged) and placed at its top-left; at the normal and thorough efforts, finer views of it follow
where they pay; its boxes are mapped back to the photo. The next photos are decoded while glintbox
works on the current one, in a few processes of their own, each with a memory ceiling and a time
limit per photo. It is the command of the glintbox Python package
(glintbox.scan, which needs Pillow 9.1 or later) and runs on Linux."""

_FIELDS = dict(memory=DEFAULT_DECODE_MEMORY_MIB,
               least=LEAST_DECODE_MEMORY_MIB, seconds=DEFAULT_DECODE_SECONDS,
               largest=LARGEST_MAX_SIDE, pixels=round(MAX_DECODED_PIXELS / 1e6))

SECTIONS: List[Tuple[str, str]] = [(title, text.format(**_FIELDS)) for title, text in [
    ("output", """\
One JSON line per photo, appended whole to --out (default: standard output):

    {{"path":"holiday/IMG_0001.jpg","bytes":2811934,"mtime_ns":1718000000123456789,
     "width":3000,"height":4000,"effort":"normal","faces":[{{"x":0.4122,"y":0.2722,
     "w":0.0564,"h":0.117,"score":0.9149}}]}}

path is the PATH named on the command line joined with the file's path below it. bytes and
mtime_ns are the size and modification time of the file that was decoded. width and height are
the photo's size as displayed, after its EXIF orientation; effort is the effort that found the
faces (a line without it was made by fast); x, y (left, top), w, h are fractions of that width
and height (four decimals, not clamped at the edges), score 0-1, best first, every face the
views gave (a single view gives at most 32). A
photo that cannot be read gets {{"path":...,"bytes":...,"mtime_ns":...,"error":"why"}} and the
scan goes on. So does every path below a named folder that cannot be looked into: a folder that
cannot be listed or entered, a link that leads nowhere, a path longer than the system allows
(bytes and mtime_ns are null when the path's status cannot be read at all): nothing that cannot
be looked into is passed over in silence. Output is UTF-8; a path that is not valid UTF-8 keeps
each undecodable byte 0xXY as the escape \\udcXY (Python's surrogateescape:
os.fsencode(json.loads(line)["path"]) gives the name back)."""),
    ("what is scanned", """\
Files and folders, folders recursively in a stable order (by name, byte-wise), following
symbolic links and entering each folder once. In a folder, names ending in .jpg .jpeg .jpe .jfif
.png .webp .tif .tiff .bmp .dib .gif (any case) are photos, and get an error line when they are
not (a folder with such a name is not entered); other files are skipped. A file named on the
command line is always scanned. Formats read: JPEG (also multi-picture), PNG, WebP, TIFF, BMP,
GIF (the first frame)."""),
    ("decoding", """\
Photos are decoded in two processes of their own (one on a single-core machine), started once,
so that a photo no decoder can handle costs that photo only. Each has two limits:

- --decode-memory MIB (default {memory}) caps each process's memory (its address space; at
  least {least} MiB). {memory} MiB: two of them and glintbox at the largest canvas (0.8 GB) fit a
  4 GiB job (Slurm, Kubernetes, a container). A 12-megapixel phone JPEG takes under 100 MB, a
  PNG of 179 million pixels 0.73 GB. A photo that needs more gets "decoding needs more than
  {memory} MiB"; where the format allows, the need is worked out from the sizes the file
  declares before any pixel is read (a progressive JPEG counts at its full size, whatever the
  reduction). A ceiling larger than the system can set is refused (status 1).
- --decode-seconds S (default {seconds}) is the time one photo may take; one that takes longer
  gets "decoding took longer than {seconds} s". The slowest healthy photos measured took up to
  8 s (179 million pixels as WebP or PNG).

A process that runs out of memory, crashes or overruns is replaced, its photo gets a line that
says why, and the scan goes on: a resume always makes progress. More than {pixels} million
pixels to decode (Pillow's limit; a JPEG counts at the reduced size it is decoded at, unless
progressive) are refused unread. What a decoder prints is part of the photo's error, e.g.
"decoding error: ZIPDecode: Decoding error at scanline 0" for a broken TIFF."""),
    ("effort", """\
--effort says how hard to look for small faces and crowds. Every effort starts with the whole photo
fitted into the canvas; finer views are canvas-size tiles of the photo scaled up to 3.2 times that
view (never beyond twice the photo's own size), overlapping by a fifth of the canvas, their faces
merged with the whole view's (a face cut by a tile's edge is taken from the view that holds it
whole):

- fast: the whole view only, one frame per photo (the scan's only effort before there were
  others: its lines have no "effort").
- normal (the default): finer views only where the whole view shows a crowd (8 faces or more), a
  face under 24 pixels, or no face at all, and only around the small faces it shows: on 200
  labelled photos of crowds, interviews and handshakes it raised the average precision on crowds
  from 0.25 (fast) to 0.61, at 1.6 frames per photo of at most three people.
- thorough: every finer view of every photo (up to 21 frames a photo).

A rerun at another effort scans again the photos whose lines were made at another one, after a
line saying how many; --effort fast keeps the lines made before there were efforts. --max-side 0
goes with fast only (and makes it the default)."""),
    ("the canvas", """\
--max-side S runs glintbox on S x S frames (a multiple of 32 wastes nothing); S is at most
{largest}: glintbox takes about 50 bytes a canvas pixel (0.8 GB at {largest}). Larger canvases
find smaller faces in crowds and take longer; see the project's docs/scanning.md for the
measurements. With a fixed-input model such as yunet_s_640_640.onnx, S must not exceed its size.
--max-side 0 runs glintbox at each photo's full size; a photo glintbox cannot take at its size
(larger than a fixed-input model, or more than its memory allows) gets an error line."""),
    ("the output file", """\
--out FILE belongs to the scan that holds it:

- A FILE that is not empty and in which no line is a scan's line is refused (status 1) and left
  as it is.
- The scan holds an exclusive lock (flock) on FILE for its whole run: a second scan given the
  same FILE refuses at once (status 1) and changes nothing. On NFS, Linux turns the lock into one
  the server keeps, so it holds between hosts too (the server must offer locking).
- Every line is written whole with one write. If a write fails (disk full), FILE is cut back to
  its last whole line and the scan ends with status 2."""),
    ("resuming", """\
Run the same command again with the same --out: photos that already have a line there with the
same path, bytes and mtime_ns are skipped; a photo whose file changed, whose line is an error
line, or whose line cannot be read (damaged, nested too deep, not a scan's line) is scanned again
(the newer line for a path is the later one). A partial last line that a stopped scan left (it
starts with {{"path":") is cut off first; any other partial last line is kept and ended with a
newline. Ctrl-C or SIGTERM stop the scan after whole lines."""),
    ("several machines", """\
--shard K/N scans the photos whose path below the named folder (for a file named on the command
line: its name), as bytes, gives K as int.from_bytes(sha1(path).digest(), "big") % N. Scan
shard K on machine K into its own file and concatenate the files (GNU parallel, Slurm: the
project's docs/scanning.md). A share whose job is run twice at once (a requeued task while the
first still runs) is scanned once: the second refuses on the lock, and a rerun after the first
has ended resumes from the file."""),
    ("exit status", """\
- 0 every photo got its line (error lines included).
- 1 nothing was scanned: a usage error (--max-side 0 with another effort than fast among
  them); a model or options glintbox refuses (glintbox runs once on empty input at the canvas
  before any photo is read; its own line is shown, no photo); an
  --out that is not a scan's or is in use; standard output closed and no --out; not on Linux, or
  Pillow missing or older than 9.1.
- 2 glintbox failed during the scan (its "glintbox:" line is shown with the photo it failed on,
  or the signal that ended it), a decoding process could not be started, or the output could
  not be written.
- 130 / 143 stopped by SIGINT / SIGTERM after whole lines.
- 141 (SIGPIPE) standard output's reader went away (as in glintbox-scan ... | head -1): the scan
  ends at once, without a message, as a command ended by SIGPIPE does."""),
    ("environment", """\
GLINTBOX_MODEL is the model when --model is not given."""),
    ("example", """\
    glintbox-scan --model face_detection_yunet_2026may.onnx --out faces.jsonl ~/Pictures"""),
]]


def paragraphs(text: str) -> List[List[str]]:
    """A section's paragraphs, each as its lines."""
    return [block.split("\n") for block in text.split("\n\n")]


def list_items(lines: List[str]) -> List[str]:
    """The items of a list paragraph, each as one line of words."""
    items: List[str] = []
    for line in lines:
        if line.startswith("- "):
            items.append(line[2:])
        else:
            items[-1] += " " + line.strip()
    return items
