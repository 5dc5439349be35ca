"""Command line: density plots of table columns without writing Python.

``lumivex kde FILE.csv --column NAME`` (or ``python -m lumivex ...``) writes
an HTML page, the chart options as JSON, or an image, and prints where;
``lumivex demo`` does the same for the sample iris data that ships with the
package. `main` is the ``lumivex`` command; `kde` and `demo` are its
commands as functions.

The modules by job, each importing only those below it: `commands` (the
commands and their flags, `main`); `density` and `stream` (the estimate's
flags, and streaming inputs larger than memory); `plotting`; `tables`
(reading CSV and Parquet) and `outputs` (writing results); `messages` (the
one-line error, names as shown, ``-`` for the standard streams).
"""

from .commands import demo, kde, main
from .messages import CliError

__all__ = ["main", "kde", "demo", "CliError"]
