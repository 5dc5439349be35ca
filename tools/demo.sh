#!/usr/bin/env bash
# The main job: plot the sample data's kernel densities as an offline HTML page.
#   bash tools/demo.sh [-o OUT.html|OUT.json]
# Provisions (only what this needs: a compiler and .venv) and builds first when needed; both are
# quick when nothing changed. Without -o the
# page goes to build/demo/ (git-ignored); the last line printed is the path written. A relative
# OUT is taken from the directory the script was started in.
set -euo pipefail
CALLER=$PWD
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
bash tools/provision.sh main
.venv/bin/python tools/build.py
if [ $# -eq 0 ]; then
  mkdir -p build/demo
  set -- -o "$ROOT/build/demo/iris_petal_length_kde.html"
fi
cd "$CALLER"
PYTHONPATH=$ROOT${PYTHONPATH:+:$PYTHONPATH} exec "$ROOT/.venv/bin/python" -m lumivex demo "$@"
