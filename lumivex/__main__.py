"""Entry point of ``python -m lumivex``."""

import sys

from lumivex.cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m lumivex"))
