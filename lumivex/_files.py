"""Writing a file so that a failed write never loses the old one."""

from __future__ import annotations

import os
import stat
import tempfile
from pathlib import Path
from typing import Callable

__all__ = ["write_atomically"]


def write_atomically(target: Path, write: Callable[[Path], object]) -> Path:
    """Write a file through a temporary one beside it, renamed into place.

    A write that fails part-way (a full disk, a size limit, an exception in
    ``write``) leaves whatever was at ``target`` untouched and no partial
    file behind. An existing file keeps its permissions; a symbolic link
    keeps being one, the file it leads to is replaced.

    Parameters
    ----------
    target : pathlib.Path
        The file to write.
    write : callable
        Called with the temporary file's path (same suffix as ``target``);
        writes the whole content there.

    Returns
    -------
    pathlib.Path
        The file written: ``target``, or the file its links lead to.

    Raises
    ------
    OSError
        If the folder cannot take the file, the write fails, or ``target``
        exists and is not a regular file (a folder, a FIFO, a device).
    """
    real = Path(os.path.realpath(target))
    mode = _existing_mode(target, real)
    handle, temporary = tempfile.mkstemp(
        prefix=f".{real.name}.", suffix=real.suffix, dir=str(real.parent)
    )
    os.close(handle)
    try:
        write(Path(temporary))
        _flush_to_disk(temporary)
        os.chmod(temporary, mode)
        os.replace(temporary, str(real))
    except BaseException:
        _remove(temporary)
        raise
    return real


def _existing_mode(target, real):
    """The permissions the file gets: those it has, or the umask's."""
    try:
        status = os.stat(real)
    except FileNotFoundError:
        return 0o666 & ~_umask()
    if not stat.S_ISREG(status.st_mode):
        raise OSError(
            f"{os.fsdecode(target)} is {_kind(status.st_mode)}, not a "
            "regular file"
        )
    return stat.S_IMODE(status.st_mode)


def _kind(mode):
    for test, kind in (
        (stat.S_ISDIR, "a directory"),
        (stat.S_ISFIFO, "a FIFO"),
        (stat.S_ISSOCK, "a socket"),
        (stat.S_ISCHR, "a character device"),
        (stat.S_ISBLK, "a block device"),
    ):
        if test(mode):
            return kind
    return "a special file"


def _flush_to_disk(path):
    # Without it a crash soon after the rename can leave an empty file
    # where the old one was.
    handle = os.open(path, os.O_RDONLY)
    try:
        os.fsync(handle)
    finally:
        os.close(handle)


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def _remove(path):
    try:
        os.unlink(path)
    except OSError:
        pass
