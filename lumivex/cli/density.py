"""The command line's estimate options: flags, their values, their messages.

Each flag stands for one keyword of `lumivex.kde`, whose defaults hold when
a flag is not given (the flags default to None and are then left out).
"""

from __future__ import annotations

import argparse
import inspect
import math
import re
from collections.abc import Sequence
from typing import Any, Callable, Optional

from lumivex._kde_figure import kde

__all__ = [
    "OptionError",
    "add_options",
    "keywords",
    "flags_named",
    "class_codes",
]


class OptionError(ValueError):
    """A flag's value that cannot be used; the message names the flag."""


def _number(flag: str, text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise OptionError(f"{flag} must be a number, got {text!r}") from None
    return value


def _integer(flag: str, text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise OptionError(
            f"{flag} must be a whole number, got {text!r}"
        ) from None


def _bw_method(flag: str, text: str) -> Any:
    if text in ("scott", "silverman"):
        return text
    try:
        return float(text)
    except ValueError:
        raise OptionError(
            f"{flag} must be scott, silverman or a positive number, got "
            f"{text!r}"
        ) from None


def _clip(flag: str, text: str) -> tuple[Optional[float], Optional[float]]:
    parts = text.split(",")
    if len(parts) != 2:
        raise OptionError(
            f"{flag} must be LOW,HIGH (either may be empty), got {text!r}"
        )
    ends = []
    for part in parts:
        part = part.strip()
        value = None if part == "" else _number(flag, part)
        if value is not None and math.isnan(value):
            raise OptionError(f"{flag} must not hold nan, got {text!r}")
        ends.append(value)
    return ends[0], ends[1]


def _names(flag: str, text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise OptionError(
            f"{flag} must be class names separated by commas, got {text!r}"
        )
    return names


# flag: (keyword of lumivex.kde, metavar or None for a switch, help, reader
# of the text or None to pass it as it is)
_Reader = Optional[Callable[[str, str], Any]]
_FLAGS: dict[str, tuple[str, Optional[str], str, _Reader]] = {
    "--bw-method": ("bw_method", "RULE",
                    "bandwidth rule: scott, silverman, or a factor "
                    "(default: {default})",
                    _bw_method),
    "--bw-adjust": ("bw_adjust", "X",
                    "multiply the bandwidth by X (default: {default})",
                    _number),
    "--cut": ("cut", "X",
              "reach X bandwidths beyond the extremes (default: {default})",
              _number),
    "--clip": ("clip", "LOW,HIGH",
               "keep the curves within LOW..HIGH (either may be empty)",
               _clip),
    "--gridsize": ("gridsize", "N",
                   "points of each curve (default: {default})", _integer),
    "--log-x": ("log_scale", None,
                "fit the logarithms and draw a log x axis", None),
    "--cumulative": ("cumulative", None,
                     "draw the distribution function", None),
    "--multiple": ("multiple", "HOW",
                   "classes layered, stacked or as shares: layer, stack or "
                   "fill (default: {default})", None),
    "--hue-order": ("hue_order", "A,B,...",
                    "draw these classes of --label, in this order", _names),
}


def add_options(parser: argparse.ArgumentParser) -> None:
    """Add the estimate's flags (and --weights) to the kde command."""
    parser.add_argument(
        "--weights", metavar="NAME", help="numeric column of row weights"
    )
    defaults = {
        name: parameter.default
        for name, parameter in inspect.signature(kde).parameters.items()
    }
    for flag, (keyword, metavar, text, _) in _FLAGS.items():
        text = text.format(default=defaults[keyword])
        if metavar is None:
            parser.add_argument(
                flag, dest=keyword, action="store_const", const=True,
                help=text,
            )
        else:
            parser.add_argument(flag, dest=keyword, metavar=metavar,
                                help=text)


def keywords(args: argparse.Namespace) -> dict[str, Any]:
    """The keywords of `lumivex.kde` that the flags given stand for.

    Raises
    ------
    OptionError
        If a flag's text is not of its kind (a number, LOW,HIGH, ...).
    """
    given = {}
    for flag, (keyword, _, _, read) in _FLAGS.items():
        text = getattr(args, keyword, None)
        if text is None:
            continue
        given[keyword] = text if read is None else read(flag, text)
    return given


_KEYWORD_FLAGS = {keyword: flag for flag, (keyword, *_) in _FLAGS.items()}
_KEYWORD_FLAGS.update(weights="--weights", hue="--label", x="--column")
_BACKTICKED = re.compile(r"`(\w+)`")


def flags_named(message: str) -> str:
    """A message of `lumivex.kde` with its parameters named as flags."""
    return _BACKTICKED.sub(
        lambda m: _KEYWORD_FLAGS.get(m.group(1), m.group(0)), message
    )


def class_codes(
    order: Sequence[str], names: Sequence[str]
) -> tuple[list[int], list[str]]:
    """The codes of the classes ``order`` names, and the names it has
    that are no class."""
    position = {name: i for i, name in enumerate(names)}
    codes = [position[n] for n in dict.fromkeys(order) if n in position]
    return codes, [n for n in order if n not in position]
