"""Which files of the named files and folders are photos, in a stable order,
with every path that cannot be looked into; and the share of each photo
when a library is split between machines (--shard K/N)."""
import hashlib
import os
import stat
from typing import Iterator, List, NamedTuple, Optional, Set, Tuple

from .errors import Refused

# Names in a folder that are taken for photos (lower case); others are skipped.
PHOTO_EXTENSIONS = frozenset((".jpg", ".jpeg", ".jpe", ".jfif", ".png", ".webp", ".tif",
                              ".tiff", ".bmp", ".dib", ".gif"))

# (path, shard key, why it cannot be looked into or None)
Found = Tuple[str, bytes, Optional[str]]
Folder = Tuple[int, int]  # (st_dev, st_ino)


class Photo(NamedTuple):
    """A photo to scan: its path, the key of its share (--shard), and the
    file's size and modification time when the folder was listed."""
    path: str
    shard_key: bytes
    size: Optional[int]
    mtime_ns: Optional[int]


def is_photo_name(name: str) -> bool:
    """True when a file name found in a folder is taken for a photo."""
    return os.path.splitext(name)[1].lower() in PHOTO_EXTENSIONS


def shard_of(key: bytes, count: int) -> int:
    """The share (0..count-1) of a photo: its path below the named folder, as bytes."""
    return int.from_bytes(hashlib.sha1(key).digest(), "big") % count


def list_folder(folder: str, prefix: bytes, found: List[Found]) -> List["os.DirEntry[str]"]:
    """The folder's entries sorted by name (as bytes); a folder that cannot be
    listed is added to found with the reason, so that it gets an error line."""
    try:
        with os.scandir(folder) as listing:
            return sorted(listing, key=lambda e: os.fsencode(e.name))
    except OSError as error:
        found.append((folder, prefix.rstrip(b"/") or b".", "cannot list the folder: {}".format(
            error.strerror or error)))
        return []


def walk(top: str, seen_folders: Set[Folder], found: List[Found]) -> None:
    """Appends (path, shard key, None) for the photos below folder top, depth
    first, by name at each level (a loop rather than recursion: a hostile tree
    may be deeper than Python's recursion limit); and (path, shard key, why)
    for each path below it that cannot be looked into.

    Symbolic links are followed; a folder already entered (a link back up, or
    the same folder linked twice) is not entered again."""
    levels: List[Tuple[str, bytes, Iterator["os.DirEntry[str]"]]] = [
        (top, b"", iter(list_folder(top, b"", found)))]
    while levels:
        folder, prefix, entries = levels[-1]
        entry = next(entries, None)
        if entry is None:
            levels.pop()
            continue
        path = os.path.join(folder, entry.name)
        key = prefix + os.fsencode(entry.name)
        if is_photo_name(entry.name):
            found.append((path, key, None))
            continue
        doing = "look into it"
        try:  # the entry's type comes from the listing; a status only for folders and links
            if entry.is_symlink():
                doing = "follow the link"
                info = os.stat(path)
                if not stat.S_ISDIR(info.st_mode):
                    continue
            elif entry.is_dir(follow_symlinks=False):
                doing = "enter the folder"
                info = os.stat(path)
            else:
                continue
        except OSError as error:  # no permission, a broken link, a path too long
            found.append((path, key, "cannot {}: {}".format(doing, error.strerror or error)))
            continue
        if (info.st_dev, info.st_ino) in seen_folders:
            continue
        seen_folders.add((info.st_dev, info.st_ino))
        levels.append((path, key + b"/", iter(list_folder(path, key + b"/", found))))


def find_photos(paths: List[str]) -> List[Found]:
    """[(path, shard key, listing error or None)] for the named files and
    folders. Raises Refused for a named path that does not exist."""
    found: List[Found] = []
    seen_folders: Set[Folder] = set()
    for path in paths:
        try:
            info = os.stat(path)
        except OSError as error:
            raise Refused("cannot scan {}: {}".format(path, error.strerror or error),
                          usage=True) from None
        if stat.S_ISDIR(info.st_mode):
            if (info.st_dev, info.st_ino) not in seen_folders:
                seen_folders.add((info.st_dev, info.st_ino))
                walk(path, seen_folders, found)
        else:
            found.append((path, os.fsencode(os.path.basename(path)), None))
    return found


def file_identity(path: str) -> Tuple[Optional[int], Optional[int]]:
    """(bytes, mtime_ns) of the file a path names (of the link itself when broken)."""
    for follow in (True, False):
        try:
            info = os.stat(path, follow_symlinks=follow)
            return info.st_size, info.st_mtime_ns
        except OSError:
            pass
    return None, None
