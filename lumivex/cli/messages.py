"""What the command says and how it names things: its one-line error, names
as printable text, and ``-`` for the standard streams.

Every other module of the command line builds on this one; it imports none
of them.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Any, TextIO, Union

__all__ = [
    "CliError",
    "STANDARD_STREAM",
    "is_standard_stream",
    "source_name",
    "shown",
    "quoted",
    "say",
    "warn",
]

PathLike = Union[str, os.PathLike[str]]

# The path that stands for standard input (and, for an output, standard
# output).
STANDARD_STREAM = "-"
# Characters of a name that a message shows.
NAME_SHOWN = 80


class CliError(Exception):
    """A problem with the command's input, reported as one line."""


def is_standard_stream(path: Any) -> bool:
    """Whether `path` is ``-``, the standard stream in place of a file."""
    return str(path) == STANDARD_STREAM


def source_name(path: PathLike) -> str:
    """The input as messages and titles name it: its file name, or
    ``standard input``."""
    if is_standard_stream(path):
        return "standard input"
    return shown(Path(path).name)


def shown(name: object) -> str:
    """Return a file name or argument as printable text.

    Bytes that are not UTF-8 (kept by the interpreter as lone surrogates)
    become ``\\xNN`` escapes, so messages, titles and pages can always be
    written.
    """
    return os.fsencode(str(name)).decode("utf-8", "backslashreplace")


def quoted(text: object) -> str:
    """A name for a message, cut to `NAME_SHOWN` characters."""
    name = shown(text)
    if len(name) > NAME_SHOWN:
        name = name[: NAME_SHOWN - 3] + "..."
    return f"'{name}'"


def say(stream: TextIO, text: str) -> None:
    """Print a line, escaping what the stream's encoding cannot hold."""
    try:
        print(text, file=stream)
    except UnicodeEncodeError:
        encoding = getattr(stream, "encoding", None) or "ascii"
        print(
            text.encode(encoding, "backslashreplace").decode(encoding),
            file=stream,
        )


def warn(text: str) -> None:
    """Tell the user of something the command went on despite."""
    say(sys.stderr, f"lumivex: warning: {text}")
