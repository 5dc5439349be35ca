"""Sample data that ships with the package (see README.md beside this file)."""

from pathlib import Path

__all__ = ["DATA_DIR", "IRIS"]

DATA_DIR = Path(__file__).resolve().parent

#: Fisher's iris measurements: 150 rows, four numeric columns and ``species``.
IRIS = DATA_DIR / "iris.csv"
