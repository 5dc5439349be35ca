"""The sans-serif font that static images are laid out for and drawn with.

A free font found on the system is used: DejaVu Sans or Liberation Sans
(Linux), Arial (macOS, Windows), or the DejaVu Sans that matplotlib ships,
when it is installed.
"""

import functools
import importlib.util
import os
from collections import namedtuple
from pathlib import Path

from .errors import FontMissing, image_support_missing

__all__ = ["sans_serif"]

# (regular, bold) file names, in order of preference.
_FONT_FILES = (
    ("DejaVuSans.ttf", "DejaVuSans-Bold.ttf"),
    ("LiberationSans-Regular.ttf", "LiberationSans-Bold.ttf"),
    ("Arial.ttf", "Arial Bold.ttf"),
    ("arial.ttf", "arialbd.ttf"),
)
# Widths are kept for these code points: Latin, Greek, Cyrillic, punctuation
# and symbols. Others are measured as the font's average width.
_MEASURED = range(0x20, 0x3000)

_FontFace = namedtuple("_FontFace", "family files widths")
_FontFace.__doc__ = """A font: its family name, its files, and its widths.

``widths`` maps "regular" and "bold" to {code point: advance in em}, each
with a "fallback" entry for characters it lacks.
"""


def _font_dirs():
    home = Path.home()
    dirs = [
        Path("/usr/share/fonts"),
        Path("/usr/local/share/fonts"),
        home / ".local" / "share" / "fonts",
        home / ".fonts",
        Path("/Library/Fonts"),
        Path("/System/Library/Fonts/Supplemental"),
        home / "Library" / "Fonts",
        Path(os.environ.get("WINDIR", "C:\\Windows")) / "Fonts",
    ]
    spec = importlib.util.find_spec("matplotlib")
    if spec is not None and spec.origin:
        dirs.append(Path(spec.origin).parent / "mpl-data" / "fonts" / "ttf")
    return [d for d in dirs if d.is_dir()]


def _find_files():
    """Return {file name: [paths]} of the wanted fonts, in folder order."""
    found: dict[str, list[str]] = {}
    wanted = {name for pair in _FONT_FILES for name in pair}
    for top in _font_dirs():
        for folder, _, names in os.walk(top):
            for name in sorted(wanted.intersection(names)):
                path = os.path.join(folder, name)
                # A dangling link is listed too.
                if os.path.isfile(path):
                    found.setdefault(name, []).append(path)
    return found


def _read(path, font_class):
    """(family, widths) of one font file, or None if it cannot be read."""
    try:
        with font_class(path, lazy=True) as font:
            return font["name"].getBestFamilyName(), _widths(font)
    except Exception:  # fontTools raises many kinds for a damaged file
        return None


def _first_readable(paths, font_class):
    for path in paths:
        read = _read(path, font_class)
        if read is not None:
            return path, read
    return None


def _widths(font):
    """Return {code point: advance in em} and a fallback for one font."""
    scale = 1.0 / font["head"].unitsPerEm
    metrics = font["hmtx"].metrics
    widths = {}
    for code, glyph in font.getBestCmap().items():
        if code in _MEASURED:
            widths[code] = round(metrics[glyph][0] * scale, 4)
    letters = [widths[c] for c in range(0x61, 0x7B) if c in widths]
    widths["fallback"] = (
        round(sum(letters) / len(letters), 4) if letters else 0.6
    )
    return widths


@functools.lru_cache(maxsize=1)
def sans_serif():
    """Return the font the images use, found once per process.

    Returns
    -------
    _FontFace

    Raises
    ------
    lumivex.plot.errors.ImageSupportMissing
        If fontTools (part of the image support) is not installed.
    lumivex.plot.errors.FontMissing
        If none of the fonts of `_FONT_FILES` is on the machine; a file that
        cannot be read (damaged, a dangling link) is passed over.
    """
    try:
        from fontTools.ttLib import TTFont
    except ImportError:
        raise image_support_missing() from None
    found = _find_files()
    for regular_name, bold_name in _FONT_FILES:
        regular = _first_readable(found.get(regular_name, ()), TTFont)
        if regular is None:
            continue
        path, (family, widths) = regular
        bold = _first_readable(found.get(bold_name, ()), TTFont)
        if bold is None:
            return _FontFace(
                family, (path,), {"regular": widths, "bold": widths}
            )
        return _FontFace(
            family, (path, bold[0]), {"regular": widths, "bold": bold[1][1]}
        )
    raise FontMissing(
        "no font to draw the image's text with: install DejaVu Sans "
        "(the fonts-dejavu-core package on Debian and Ubuntu) or "
        "Liberation Sans"
        + (" (the font files found cannot be read)" if found else "")
    )
