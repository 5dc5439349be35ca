#!/usr/bin/env bash
# Build the documentation site into build/docs/ (or DIR): bash tools/docs.sh [--gallery] [DIR]
#
# Needs the docs extra (pip install '.[docs]'; pinned there) and the package importable from
# this tree (tools/build.py). --gallery first redraws the gallery with the package itself
# (tools/gallery.py, which also needs the image and cli extras). The build is strict (a broken
# link or a missing reference fails it) and fetches nothing.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
PYTHON=${PYTHON:-$ROOT/.venv/bin/python}
[ -x "$PYTHON" ] || PYTHON=python3
if [ "${1:-}" = "--gallery" ]; then
  shift
  "$PYTHON" tools/gallery.py docs/gallery
fi
if ! "$PYTHON" -c "import mkdocs, material, mkdocstrings_handlers.python" 2>/dev/null; then
  echo "docs.sh: the docs extra is missing; run: $PYTHON -m pip install '.[docs]'" >&2
  exit 1
fi
OUT=${1:-build/docs}
# NO_MKDOCS_2_WARNING: the theme's banner about a future MkDocs, news for no reader of the build.
NO_MKDOCS_2_WARNING=1 PYTHONPATH="$ROOT${PYTHONPATH:+:$PYTHONPATH}" "$PYTHON" -m mkdocs build --strict -f mkdocs.yml -d "$OUT"
echo "docs.sh: built $OUT/index.html"
