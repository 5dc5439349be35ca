# Facts and helpers shared by the shell tools (provision.sh, test.sh, sanitize.sh, wheels.sh,
# demo.sh); source it, after setting ROOT to the project root.

# The interpreters the package is built and tested on (pyproject.toml's requires-python), and
# which of them the test command also runs with the oldest numpy/scipy and under a debug build.
VERSIONS=(3.9 3.10 3.11 3.12 3.13)
OLDEST_VERSIONS=(3.9 3.13)
DEBUG_VERSIONS=(3.9 3.11)
# The development interpreter: .venv, the main command, the in-place builds, the asan stage.
DEV_VERSION=3.9
# Optional extras of pyproject.toml that the tests exercise: the wheel stages install the wheel
# with them (comma-separated, e.g. "image,csv"); their dependencies are pinned in
# requirements/test.txt, which every test environment installs.
TEST_EXTRAS=""

# Installs only wheels, so a test environment never compiles a dependency.
PIP_INSTALL=(-m pip install --disable-pip-version-check --no-input --quiet --only-binary=:all:)

RESULTS=$ROOT/build/test-results
# A runaway allocation should fail its test with MemoryError, not summon the OOM killer.
# RLIMIT_DATA leaves the browser's address-space reservations alone; not for the asan stage,
# whose shadow memory it would count.
MEMORY_LIMIT_MB=${LUMIVEX_TEST_MEMORY_MB:-8192}
PER_TEST_TIMEOUT=${LUMIVEX_TEST_TIMEOUT:-600}

# find_python X.Y: the path of release CPython X.Y (tools/find-python says how it is found).
find_python() { "$ROOT/tools/find-python" "$1"; }

# fresh_env DIR PYTHON PIP-ARGS...: a new virtual environment in DIR with PIP-ARGS installed.
fresh_env() {
  local dir=$1 python=$2
  shift 2
  "$python" -m venv --clear "$dir" && "$dir/bin/python" "${PIP_INSTALL[@]}" "$@"
}

# describe PYTHON: "Python X, numpy Y, scipy Z" of an environment.
describe() {
  "$@" -c 'import sys, numpy, scipy; print("Python %s, numpy %s, scipy %s" % (sys.version.split()[0], numpy.__version__, scipy.__version__))' 2>&1 | tail -n1
}

# run_pytest STAGE LIMIT_MEMORY DIR PYTHON... [-- PYTEST-ARGS...]: the suite in DIR/tests with
# the interpreter command PYTHON..., its JUnit results in $RESULTS/STAGE.xml. Environment
# settings go before the command (env A=1 python). Returns pytest's status.
run_pytest() {
  local stage=$1 limit=$2 dir=$3 command=() extra=()
  shift 3
  while [ $# -gt 0 ] && [ "$1" != -- ]; do command+=("$1"); shift; done
  [ $# -gt 0 ] && shift && extra=("$@")
  mkdir -p "$RESULTS"
  rm -f "$RESULTS/$stage.xml"
  (
    cd "$dir" || exit 1
    if [ "$limit" = yes ]; then ulimit -d $((MEMORY_LIMIT_MB * 1024)); fi
    # shellcheck disable=SC2086 # PYTEST_ARGS is a list of words
    exec "${command[@]}" -m pytest -q --timeout="$PER_TEST_TIMEOUT" \
      --junitxml="$RESULTS/$stage.xml" ${PYTEST_ARGS:-} "${extra[@]}" tests
  )
}
