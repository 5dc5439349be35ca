#!/usr/bin/env bash
# The main job: plot the sample data's kernel densities as an offline HTML page.
#   bash tools/demo.sh [-o OUT.html|OUT.json]
# Provisions and builds first when needed (both are quick when nothing changed).
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
bash tools/provision.sh
.venv/bin/python tools/build.py
exec .venv/bin/python -m lumivex demo "$@"
