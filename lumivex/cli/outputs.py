"""Writing outputs: which file a result goes to, the refusal to write over
the input, and the figure saved (atomically, by `Figure.save`) with its
failures as one-line errors.
"""

from __future__ import annotations

import io
import os
import signal
import stat
import sys
import threading
from pathlib import Path
from typing import Any, Optional

from lumivex.plot.result import Figure

from .messages import CliError, PathLike, is_standard_stream, shown

__all__ = [
    "OUTPUT_SUFFIXES",
    "SUFFIXES_SHOWN",
    "output_path",
    "safe_stem",
    "refuse_same_file",
    "save",
    "exit_on_terminate",
]

OUTPUT_SUFFIXES = (".html", ".json", ".svg", ".png")
SUFFIXES_SHOWN = (
    f"{', '.join(OUTPUT_SUFFIXES[:-1])} or {OUTPUT_SUFFIXES[-1]}"
)


def output_path(output: Optional[PathLike], default: str) -> Path:
    """The file to write: `output`, else `default`; refused (a CliError)
    unless its suffix is an output's and it is new or a regular file."""
    path = Path(output) if output is not None else Path(default)
    if path.suffix.lower() not in OUTPUT_SUFFIXES:
        raise CliError(
            f"output {shown(path)} must end in {SUFFIXES_SHOWN}"
        )
    try:
        status = os.stat(path)
    except FileNotFoundError:
        return path
    except OSError as exc:  # a name too long, a folder that cannot be read
        raise CliError(
            f"cannot write {shown(path)}: {exc.strerror or exc}"
        ) from None
    if stat.S_ISDIR(status.st_mode):
        raise CliError(f"output {shown(path)} is a directory")
    if not stat.S_ISREG(status.st_mode):
        raise CliError(
            f"output {shown(path)} is not a regular file (a FIFO or a "
            "device); choose a file name with -o"
        )
    return path


def refuse_same_file(source: PathLike, target: Path) -> None:
    """The output must never replace the input, whatever links lead there."""
    try:
        if is_standard_stream(source):
            same = _is_stdin(target)
        else:
            same = os.path.samefile(source, target)
    except OSError:
        return  # the output does not exist yet (or the input: reported later)
    if same:
        raise CliError(
            f"output {shown(target)} is the input file; choose another name "
            "with -o"
        )


def _is_stdin(target):
    """Whether standard input is the file ``target`` (redirected from it)."""
    if sys.stdin is None:
        return False
    try:
        given = os.fstat(sys.stdin.fileno())
    except (OSError, ValueError, io.UnsupportedOperation):
        return False  # closed, or not a file: said when it is read
    output = os.stat(target)
    return (given.st_dev, given.st_ino) == (output.st_dev, output.st_ino)


def save(figure: Figure, target: Path, labels: dict[str, Any]) -> None:
    """Write `figure` to `target` in the format its suffix names."""
    suffix = target.suffix.lower()
    if suffix == ".html":
        from lumivex.plot import page

        # Missing, it is a setup problem with its own message, not a failed
        # write.
        page.chart_library()
    elif suffix in (".svg", ".png"):
        from lumivex.plot import image

        # Checked before anything is written, so that a missing extra is
        # its own one-line message.
        try:
            image.require()
        except image.ImageUnavailable as exc:
            raise CliError(str(exc)) from None
    try:
        # Made in full, then written through a temporary file renamed into
        # place (lumivex._files): a failed write leaves the old file as it
        # was, its permissions kept, a link still leading to it.
        figure.save(target, **labels)
    except OSError as exc:
        raise CliError(
            f"cannot write {shown(target)}: {exc.strerror or exc}"
        ) from None
    except (TypeError, ValueError) as exc:  # options the chart refuses
        raise CliError(f"cannot write {shown(target)}: {shown(exc)}") from None


def safe_stem(name: str) -> str:
    """A column's name as part of a file name."""
    return (
        "".join(ch if ch.isalnum() or ch in "-_" else "_" for ch in name)
        or "column"
    )


def exit_on_terminate() -> None:
    """Let SIGTERM unwind like an error: a half-written temporary file is
    removed on the way out."""
    if threading.current_thread() is not threading.main_thread():
        return
    if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _terminated)


def _terminated(number, frame):
    raise SystemExit(128 + number)
