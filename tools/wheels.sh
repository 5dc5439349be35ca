#!/usr/bin/env bash
# Build the sdist, then from it one wheel per interpreter, repaired to a manylinux tag:
#   bash tools/wheels.sh [X.Y...]        (default: every interpreter in tools/lib.sh)
# Results go to build/dist/: the sdist, wheels/ (what an index would get) and raw/ (the
# wheels before repair); tools/lib.sh says how they are built and why the tag is what it is.
# Needs `tools/provision.sh test` (.venv-wheels).
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=tools/lib.sh
source tools/lib.sh

[ -x "$WHEEL_TOOLS/auditwheel" ] && [ -x "$WHEEL_TOOLS/uv" ] || {
  echo "wheels.sh: run tools/provision.sh test first (.venv-wheels)" >&2
  exit 1
}
[ $# -gt 0 ] || set -- "${VERSIONS[@]}"
sdist
for version in "$@"; do
  wheel "$version"
done
ls "$DIST"/wheels/
