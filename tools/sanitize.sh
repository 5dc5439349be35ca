#!/usr/bin/env bash
# Run the tests of the asan role (tools/lib.sh) against the extensions built with
# AddressSanitizer and UndefinedBehaviorSanitizer: bash tools/sanitize.sh [PYTEST ARGS...]
#
# The sanitizer runtime is preloaded into the release interpreter, which allocates with malloc
# so that the sanitizer sees every Python object. AddressSanitizer reports of every process the
# tests start go to build/sanitizer/, and the run fails if the suite fails or any report was
# written; an undefined-behaviour report goes to the stderr of its process, which it stops, so
# that the test which started it (or pytest itself) fails. The tests in
# tests/reliability/test_sanitizer_setup.py plant faults and check that they are reported, so
# that a clean run means something. The asan variant shares the release suffix, so the release
# modules are rebuilt in place afterwards, whatever happened.
set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=tools/lib.sh
source tools/lib.sh
REPORTS=$ROOT/build/sanitizer

bash tools/provision.sh main >/dev/null || exit 1

restore_release() {
  echo "sanitize.sh: rebuilding the release modules in place"
  .venv/bin/python tools/build.py || {
    echo "sanitize.sh: the release build could not be restored" >&2
    exit 1
  }
}
trap restore_release EXIT

.venv/bin/python tools/build.py --variant asan || exit 1

mapfile -t settings < <(.venv/bin/python tools/build.py --print-env | sed 's/^export //')
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
settings+=("ASAN_OPTIONS=detect_leaks=0:log_path=$REPORTS/asan"
           "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan")

run_pytest asan no "$ROOT" env "${settings[@]}" .venv/bin/python -- "$@"
status=$?

if compgen -G "$REPORTS/*" >/dev/null; then
  echo "sanitize.sh: sanitizer reports:" >&2
  for report in "$REPORTS"/*; do
    echo "---- ${report#"$ROOT"/}" >&2
    cat "$report" >&2
  done
  status=1
fi
[ $status -eq 0 ] && echo "sanitize.sh: suite passed, no sanitizer report"
exit $status
