#!/usr/bin/env bash
# Provision, build and run every test: bash tools/test.sh [STAGE...]
#
# Stages (default: release oldest debug asan):
#   release  the suite with .venv (newest supported numpy/scipy)
#   oldest   the suite with .venv-oldest (oldest supported numpy/scipy)
#   debug    the suite under the CPython debug interpreter (tools/pydbg), which loads the
#            extension built against its own headers; leak checks run only there
#   asan     the suite with the extension built with AddressSanitizer + UBSan (runtime
#            preloaded), failing on any sanitizer report; the release module is rebuilt
#            afterwards (tools/sanitize.sh)
# Extra pytest arguments go in PYTEST_ARGS. Exits non-zero if any stage fails; a stage that
# collects no test fails too (LUMIVEX_ALLOW_NO_TESTS=1 turns that into a warning).
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

STAGES=("$@")
[ ${#STAGES[@]} -gt 0 ] || STAGES=(release oldest debug asan)
RESULTS=$ROOT/build/test-results
# A runaway allocation should fail its test with MemoryError, not summon the OOM killer.
# RLIMIT_DATA leaves the browser's address-space reservations alone; not for the asan stage,
# whose shadow memory it would count.
MEMORY_LIMIT_MB=${LUMIVEX_TEST_MEMORY_MB:-8192}
PER_TEST_TIMEOUT=${LUMIVEX_TEST_TIMEOUT:-600}

header() { printf '\n==== %s ====\n' "$*"; }
failed=()

# run_pytest STAGE LIMIT_MEMORY PYTHON [ENV=VALUE...]
run_pytest() {
  local stage=$1 limit=$2 python=$3 rc
  shift 3
  header "tests: $stage ($("$python" -c 'import sys, numpy, scipy; print("Python %s, numpy %s, scipy %s" % (sys.version.split()[0], numpy.__version__, scipy.__version__))' 2>&1 | tail -n1))"
  mkdir -p "$RESULTS"
  rm -f "$RESULTS/$stage.xml"
  (
    [ "$limit" = yes ] && ulimit -d $((MEMORY_LIMIT_MB * 1024))
    exec env "$@" "$python" -m pytest -q --timeout="$PER_TEST_TIMEOUT" \
      --junitxml="$RESULTS/$stage.xml" ${PYTEST_ARGS:-} tests
  )
  rc=$?
  if [ $rc -eq 5 ]; then
    if [ "${LUMIVEX_ALLOW_NO_TESTS:-0}" = 1 ]; then
      echo "test.sh: warning: stage $stage collected no tests"
      return 0
    fi
    echo "test.sh: stage $stage collected no tests"
  fi
  [ $rc -eq 0 ] || failed+=("$stage")
}

stage_release() { run_pytest release yes .venv/bin/python; }
stage_oldest() { run_pytest oldest yes .venv-oldest/bin/python; }
stage_debug() { run_pytest debug yes tools/pydbg; }
stage_asan() {
  header "tests: asan (tools/sanitize.sh)"
  bash tools/sanitize.sh ${PYTEST_ARGS:-} || failed+=(asan)
}

for stage in "${STAGES[@]}"; do
  declare -F "stage_$stage" >/dev/null || {
    echo "test.sh: unknown stage '$stage' (release, oldest, debug, asan)" >&2
    exit 2
  }
done

header "provision"
bash tools/provision.sh || exit 1

header "build: release and debug"
.venv/bin/python tools/build.py || exit 1
.venv/bin/python tools/build.py --variant debug || exit 1

for stage in "${STAGES[@]}"; do
  "stage_$stage"
done

header "summary"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: FAILED: ${failed[*]}"
else
  echo "test.sh: all stages passed: ${STAGES[*]}"
fi
FAILED_STAGES="${failed[*]}" .venv/bin/python - "$RESULTS" "${STAGES[@]}" <<'EOF'
import os
import sys
import xml.etree.ElementTree as ET
from pathlib import Path

failed_stages = os.environ["FAILED_STAGES"].split()
totals = dict(passed=0, failed=0, skipped=0)
for stage in sys.argv[2:]:
    path = Path(sys.argv[1]) / (stage + ".xml")
    if not path.is_file():
        # The interpreter died (or the stage never reached pytest): that is a failure.
        print("%-8s no results" % stage)
        totals["failed"] += 1
        continue
    root = ET.parse(str(path)).getroot()
    suites = [root] if root.tag == "testsuite" else list(root.iter("testsuite"))
    count = {key: sum(int(s.get(key, 0)) for s in suites)
             for key in ("tests", "failures", "errors", "skipped")}
    bad = count["failures"] + count["errors"]
    passed = count["tests"] - bad - count["skipped"]
    if stage in failed_stages and not bad:
        bad = 1  # pytest failed without a failing test: nothing collected, or a crash
    totals["passed"] += passed
    totals["failed"] += bad
    totals["skipped"] += count["skipped"]
    print("%-8s %d passed, %d failed, %d skipped" % (stage, passed, bad, count["skipped"]))
print("%(passed)d passed, %(failed)d failed, %(skipped)d skipped" % totals)
EOF

[ ${#failed[@]} -eq 0 ]
