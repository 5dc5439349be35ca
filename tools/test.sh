#!/usr/bin/env bash
# Provision, build and run every test: bash tools/test.sh [STAGE...]
#
# Stages (default: all; they start by role, the longest first: ROLE_ORDER below):
#   py3.X              for each X.Y of VERSIONS (tools/lib.sh): the suite against the installed
#                      wheel of that interpreter (built once from the sdist, repaired by
#                      auditwheel: tools/wheels.sh) in a fresh environment with its newest
#                      numpy/scipy (requirements/py3.X.txt); the tests run from the sdist's
#                      tests/, where no lumivex/ can shadow the installed package
#   oldest-3.X         for each of OLDEST_VERSIONS: the same wheel with the oldest supported
#                      numpy/scipy (requirements/oldest-py3.X.txt)
#   debug-3.X          for each of DEBUG_VERSIONS: the suite in the source tree under the
#                      CPython debug interpreter (tools/pydbg X.Y), which loads the extension
#                      built against its own headers; leak checks run only there
#   asan               the suite in the source tree with the extension built with
#                      AddressSanitizer + UBSan (runtime preloaded), failing on any sanitizer
#                      report (tools/sanitize.sh)
#   docs               the notebook and documentation tests against the wheel of DOCS_VERSION
#                      with the docs extra and requirements/notebook.txt (npm ci in the tree's
#                      labextension/ for the browser driver)
# Each stage runs the tests of its role (tools/lib.sh: ROLE_TESTS, stage_role; the README's table
# of stages says why). Stages run side by side, STAGE_JOBS at once (LUMIVEX_STAGE_JOBS; one per
# core, at most 4), the longest first; each one's output is shown when it ends. Extra pytest
# arguments go in PYTEST_ARGS. Exits non-zero if any stage fails; a stage that collects no test
# fails too (LUMIVEX_ALLOW_NO_TESTS=1 turns that into a warning). The last line sums every
# stage: "N passed, N failed, N skipped".
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=tools/lib.sh
source tools/lib.sh

mapfile -t ALL_STAGES < <(all_stages)
STAGES=("$@")
[ ${#STAGES[@]} -gt 0 ] || STAGES=("${ALL_STAGES[@]}")
ENVS=$ROOT/build/test-envs
# The sdist unpacked without its lumivex/: each installed stage's working tree, a copy of its own
# (the type checker's cache and the tests' files stay apart while stages run side by side).
INSTALLED_TREE=$ROOT/build/installed-tree
LOGS=$ROOT/build/test-logs

header() { printf '\n==== %s ====\n' "$*"; }
failed=()

# finish_stage STAGE STATUS: record a failed stage.
finish_stage() {
  local stage=$1 rc=$2
  if [ "$rc" -eq 5 ]; then
    if [ "${LUMIVEX_ALLOW_NO_TESTS:-0}" = 1 ]; then
      echo "test.sh: warning: stage $stage collected no tests"
      return 0
    fi
    echo "test.sh: stage $stage collected no tests"
  fi
  [ "$rc" -eq 0 ] || failed+=("$stage")
}

# installed_tree STAGE: unpack the sdist into the stage's tree (once a run).
installed_tree() {
  local tree=$INSTALLED_TREE/$1
  [ ! -d "$tree/tests" ] || return 0
  rm -rf "$tree"
  mkdir -p "$tree"
  tar -xzf "$DIST"/*.tar.gz -C "$tree" --strip-components=1 && rm -rf "$tree/lumivex"
}

# wheel_of X.Y: the repaired wheel for X.Y, built on first use in this run (by one stage while
# another that needs it waits).
wheel_of() {
  local tag=cp${1/./}
  (
    flock 9
    if ! compgen -G "$DIST/wheels/*-$tag-$tag-*.whl" >/dev/null; then
      wheel "$1" >&2 || exit 1
    fi
  ) 9>"$DIST/wheel-$1.lock" || return 1
  ls "$DIST"/wheels/*-"$tag"-"$tag"-*.whl
}

# installed_stage STAGE X.Y REQUIREMENTS [EXTRAS [PIP-ARGS...]]: the suite against the wheel for
# X.Y installed into a fresh environment with REQUIREMENTS (and the wheel's extras EXTRAS,
# TEST_EXTRAS by default, and PIP-ARGS).
installed_stage() {
  local stage=$1 version=$2 requirements=$3 extras=${4:-$TEST_EXTRAS} python wheel_file
  local env=$ENVS/$1 where tree=$INSTALLED_TREE/$1
  shift $(($# < 4 ? $# : 4))
  header "tests: $stage (wheel for CPython $version, $requirements; $(describe_role "$stage"))"
  rm -f "$RESULTS/$stage.xml"
  wheel_file=$(wheel_of "$version") && installed_tree "$stage" &&
    python=$(find_python "$version") || {
    failed+=("$stage")
    return
  }
  echo "test.sh: installing $(basename "$wheel_file") into ${env#"$ROOT"/}"
  fresh_env "$env" "$python" "$wheel_file${extras:+[$extras]}" \
    -r "$requirements" -r requirements/test.txt "$@" || {
    failed+=("$stage")
    return
  }
  echo "test.sh: $(describe "$env/bin/python")"
  # The suite must see the installed package, not a copy in the tree it runs from.
  where=$(cd "$tree" &&
    "$env/bin/python" -c 'import lumivex.plot.plots.densityplot as m; print(m.__file__)')
  case $where in
    "$env"/*) ;;
    *)
      echo "test.sh: $stage imports lumivex from ${where:-nowhere}, not from $env" >&2
      failed+=("$stage")
      return
      ;;
  esac
  run_pytest "$stage" yes "$tree" "$env/bin/python"
  local rc=$?
  # A passing stage's environment and tree are not needed again (each holds a whole numpy/scipy).
  [ $rc -ne 0 ] || rm -rf "$env" "$tree"
  finish_stage "$stage" $rc
}

stage_py() {
  installed_stage "py$1" "$1" "requirements/py$1.txt"
}

stage_oldest() {
  installed_stage "oldest-$1" "$1" "requirements/oldest-py$1.txt"
}

stage_docs() {
  # The notebook tests drive the browser with labextension's playwright-core.
  if command -v npm >/dev/null && installed_tree docs; then
    (cd "$INSTALLED_TREE/docs/labextension" &&
      npm ci --no-audit --no-fund --loglevel=error >/dev/null) || {
      failed+=(docs)
      return
    }
  fi
  installed_stage docs "$DOCS_VERSION" "requirements/py$DOCS_VERSION.txt" \
    "docs,$TEST_EXTRAS" -r requirements/notebook.txt
}

stage_debug() {
  local stage=debug-$1
  header "tests: $stage (tools/pydbg $1: $(describe tools/pydbg "$1"); $(describe_role "$stage"))"
  rm -f "$RESULTS/$stage.xml"
  .venv/bin/python tools/build.py --variant debug --python "$1" || {
    failed+=("$stage")
    return
  }
  run_pytest "$stage" yes "$ROOT" tools/pydbg "$1"
  finish_stage "$stage" $?
}

stage_asan() {
  header "tests: asan (tools/sanitize.sh; $(describe_role asan))"
  bash tools/sanitize.sh || failed+=(asan)
}

# describe_role STAGE: "role R: pytest -m EXPR" (or "every test").
describe_role() {
  local tests
  tests=$(stage_tests "$1")
  printf 'role %s: %s' "$(stage_role "$1")" "${tests:+pytest -m \"$tests\"}"
  [ -n "$tests" ] || printf 'every test'
}

# run_stage STAGE: dispatch on the stage's name; fails when the stage did.
run_stage() {
  failed=()
  case $1 in
    py3.*) stage_py "${1#py}" ;;
    oldest-3.*) stage_oldest "${1#oldest-}" ;;
    debug-3.*) stage_debug "${1#debug-}" ;;
    asan) stage_asan ;;
    docs) stage_docs ;;
  esac
  [ ${#failed[@]} -eq 0 ]
}

# The roles from the longest-running to the shortest: the order in which stages start, so that
# the last to start are short ones.
ROLE_ORDER=(debug asan newest oldest docs swept wheel pins)

# by_length STAGE...: the stages, longest role first, otherwise in the order given.
by_length() {
  local role stage
  for role in "${ROLE_ORDER[@]}"; do
    for stage in "$@"; do
      [ "$(stage_role "$stage")" != "$role" ] || echo "$stage"
    done
  done
}

# run_stages STAGE...: every stage, STAGE_JOBS at once, each one's output shown when it ends;
# the failed ones are added to `failed`.
run_stages() {
  local stage start=$SECONDS last=${*: -1}
  declare -A stage_of=() started=()
  mkdir -p "$LOGS"
  for stage in "$@"; do
    while [ ${#stage_of[@]} -ge "$STAGE_JOBS" ]; do reap_stage; done
    echo "test.sh: starting $stage ($((SECONDS - start)) s)"
    # The processor time of a stage's processes ("user system") says what it costs on a busy
    # machine too.
    (
      # The last stage to start ends alone: unless LUMIVEX_TEST_WORKERS says otherwise, its
      # tests run in a worker per stage slot, so that no core idles while it ends.
      if [ "$stage" = "$last" ] && [ -z "${LUMIVEX_TEST_WORKERS:-}" ]; then
        TEST_WORKERS=$STAGE_JOBS
      fi
      run_stage "$stage"
      status=$?
      times >"$LOGS/$stage.cpu"
      exit $status
    ) >"$LOGS/$stage.log" 2>&1 &
    stage_of[$!]=$stage
    started[$stage]=$SECONDS
  done
  while [ ${#stage_of[@]} -gt 0 ]; do reap_stage; done
}

# reap_stage: wait for one of run_stages' stages to end, then show its output.
reap_stage() {
  local pid rc=0 stage
  wait -n -p pid "${!stage_of[@]}" || rc=$?
  stage=${stage_of[$pid]}
  unset "stage_of[$pid]"
  cat "$LOGS/$stage.log"
  [ -f "$LOGS/$stage.cpu" ] || echo "? ?" >"$LOGS/$stage.cpu"
  echo "test.sh: $stage $([ $rc -eq 0 ] && echo passed || echo FAILED) in" \
    "$((SECONDS - ${started[$stage]})) s, processor time $(tail -n1 "$LOGS/$stage.cpu")" \
    "($((SECONDS - start)) s since the first stage started)"
  [ $rc -eq 0 ] || failed+=("$stage")
}

for stage in "${STAGES[@]}"; do
  [[ " ${ALL_STAGES[*]} " == *" $stage "* ]] || {
    echo "test.sh: unknown stage '$stage' (${ALL_STAGES[*]})" >&2
    exit 2
  }
done
mapfile -t STAGES < <(by_length "${STAGES[@]}")

header "provision"
bash tools/provision.sh test || exit 1

header "sdist and wheels"
rm -rf "$INSTALLED_TREE" "$ENVS" "$LOGS"
sdist || exit 1

header "stages: ${STAGES[*]} ($STAGE_JOBS at once)"
run_stages "${STAGES[@]}"

header "summary"
times >"$LOGS/all.cpu"
echo "test.sh: $SECONDS s in all, processor time (user system) $(tail -n1 "$LOGS/all.cpu")"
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
        print("%-12s no results" % stage)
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
    print("%-12s %d passed, %d failed, %d skipped" % (stage, passed, bad, count["skipped"]))
print("%(passed)d passed, %(failed)d failed, %(skipped)d skipped" % totals)
EOF

[ ${#failed[@]} -eq 0 ]
