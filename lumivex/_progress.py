"""The command line's progress line for the two passes over files.

Shown on standard error only when it is a terminal, redrawn in place at
most a few times a second, and cleared at the end so that the command's
own output stays as it is.
"""

from __future__ import annotations

import sys
import time
from typing import Callable, Optional, TextIO

from lumivex._stream import Progress

# Redraws per second at most: enough to look live, cheap against a batch.
REDRAW_HZ = 8
BAR_WIDTH = 24


class TerminalProgress(Progress):
    """``pass 1/2 [#####.....] 12,345,678 of 20,000,000 rows, 3.1 M/s``."""

    def __init__(
        self,
        stream: TextIO,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self._stream = stream
        self._clock = clock
        self._pass = 0
        self._total: Optional[int] = None
        self._rows = 0
        self._started = 0.0
        self._drawn = -1.0
        self._width = 0

    def start(self, pass_number: int, total_rows: Optional[int]) -> None:
        self._pass = pass_number
        self._total = total_rows
        self._rows = 0
        self._started = self._clock()
        self._draw(force=True)

    def advance(self, rows: int) -> None:
        self._rows += rows
        self._draw(force=False)

    def finish(self) -> None:
        self._write("\r" + " " * self._width + "\r")
        self._width = 0

    def line(self) -> str:
        """The text of the progress line as it stands."""
        elapsed = max(self._clock() - self._started, 1e-9)
        rate = _rate(self._rows / elapsed)
        if self._total:
            share = min(self._rows / self._total, 1.0)
            filled = round(share * BAR_WIDTH)
            bar = "#" * filled + "." * (BAR_WIDTH - filled)
            return (
                f"pass {self._pass}/2 [{bar}] {self._rows:,} of "
                f"{self._total:,} rows, {rate}"
            )
        return f"pass {self._pass}/2: {self._rows:,} rows, {rate}"

    def _draw(self, force):
        now = self._clock()
        if not force and now - self._drawn < 1 / REDRAW_HZ:
            return
        self._drawn = now
        text = self.line()
        padding = " " * max(self._width - len(text), 0)
        self._width = len(text)
        self._write("\r" + text + padding)

    def _write(self, text):
        try:
            self._stream.write(text)
            self._stream.flush()
        except (OSError, ValueError):
            pass  # a closed or broken terminal does not stop the plot


def _rate(rows_per_second):
    for scale, unit in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if rows_per_second >= scale:
            return f"{rows_per_second / scale:.1f} {unit} rows/s"
    return f"{rows_per_second:.0f} rows/s"


def for_stream(stream: Optional[TextIO] = None) -> Progress:
    """A progress line on `stream` (standard error) if it is a terminal,
    else one that says nothing."""
    stream = sys.stderr if stream is None else stream
    try:
        interactive = stream.isatty()
    except (AttributeError, ValueError):
        interactive = False
    return TerminalProgress(stream) if interactive else Progress()
