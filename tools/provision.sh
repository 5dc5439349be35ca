#!/usr/bin/env bash
# Prepare everything the build and the tests need, inside the project tree:
#   .venv          CPython 3.9 with requirements/dev.txt
#   .venv-oldest   CPython 3.9 with requirements/oldest.txt (oldest supported numpy/scipy)
#   .debug-python  the CPython 3.9 debug interpreter from Debian bullseye (run it with tools/pydbg)
#   chromium       for the browser tests (only as root, only when none is on PATH)
#   the chart library (npm ci + tools/fetch_echarts.py) when package.json exists
# Each step keeps a stamp holding a hash of its inputs and is skipped while the stamp matches,
# so a second run takes seconds. PYTHON=/path/to/python3.9 overrides the interpreter search.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"

say() { printf '[provision] %s\n' "$*"; }
die() {
  printf '[provision] error: %s\n' "$*" >&2
  exit 1
}
hash_of() { cat "$@" | sha256sum | cut -d' ' -f1; }
stamp_matches() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

# ---- CPython 3.9 ---------------------------------------------------------------------------

find_python() {
  local candidate=${PYTHON:-}
  if [ -z "$candidate" ]; then
    if command -v pyenv >/dev/null 2>&1 && prefix=$(pyenv prefix 3.9 2>/dev/null); then
      candidate=$prefix/bin/python3.9
    elif command -v python3.9 >/dev/null 2>&1; then
      candidate=$(command -v python3.9)
    else
      die "no CPython 3.9 found: install it (e.g. with pyenv) or set PYTHON=/path/to/python3.9"
    fi
  fi
  [ -x "$candidate" ] || die "PYTHON=$candidate is not an executable"
  "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 9))' ||
    die "$candidate is not CPython 3.9 ($("$candidate" -V 2>&1))"
  PY=$candidate
}

# make_venv DIR REQUIREMENTS: created anew only when the interpreter changed; a changed
# requirements file is installed into the existing environment, which others may be using.
make_venv() {
  local dir=$1 requirements=$2 stamp="$1/.provision-stamp" python_id want
  python_id=$(printf '%s %s' "$("$PY" -VV)" "$(readlink -f "$PY")" | sha256sum | cut -d' ' -f1)
  want="$python_id $(hash_of "$requirements")"
  if stamp_matches "$stamp" "$want" && "$dir/bin/python" -c '' 2>/dev/null; then
    say "$dir: up to date ($requirements)"
    return
  fi
  if [ -f "$stamp" ] && [ "$(cut -d' ' -f1 "$stamp")" = "$python_id" ] &&
    "$dir/bin/python" -c '' 2>/dev/null; then
    say "$dir: installing the changed $requirements"
  else
    say "$dir: creating with $("$PY" -V) and installing $requirements"
    "$PY" -m venv --clear "$dir"
  fi
  "$dir/bin/python" -m pip install --disable-pip-version-check --no-input --quiet \
    --only-binary=:all: -r "$requirements"
  printf '%s' "$want" >"$stamp"
}

# ---- CPython 3.9 debug interpreter from Debian bullseye -------------------------------------

DEBUG_DIR=$ROOT/.debug-python
DEBUG_SUITE=bullseye
# The interpreter, its headers (the -dbg include folder links into libpython3.9-dev's) and the
# shared libraries it needs that a newer Debian no longer ships.
DEBUG_PACKAGES=(python3.9-dbg libpython3.9-dbg libpython3.9-minimal libpython3.9-stdlib
  libpython3.9-dev libffi7 libssl1.1 libmpdec3)

# The Debian archive the machine itself uses, from its apt sources (deb822 or one-line form);
# DEBIAN_MIRROR overrides it.
debian_mirror() {
  if [ -n "${DEBIAN_MIRROR:-}" ]; then
    printf '%s\n' "$DEBIAN_MIRROR"
    return
  fi
  local files=()
  shopt -s nullglob
  files=(/etc/apt/sources.list.d/*.sources /etc/apt/sources.list /etc/apt/sources.list.d/*.list)
  shopt -u nullglob
  [ ${#files[@]} -gt 0 ] || return 1
  awk '
    # One-line form: deb [options] URI suite components
    /^[ \t]*deb[ \t]/ {
      i = 2
      if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
      if ($(i + 1) !~ /-/ && $i !~ /security/) { print $i; exit }
    }
    # deb822 form: stanzas separated by blank lines
    /^[ \t]*$/ { uri = ""; suites = "" }
    tolower($1) == "uris:" { uri = $2 }
    tolower($1) == "suites:" { suites = $0 }
    uri != "" && suites != "" {
      n = split(suites, s, /[ \t]+/)
      for (k = 2; k <= n; k++)
        if (s[k] !~ /-/ && uri !~ /security/) { print uri; exit }
      uri = ""; suites = ""
    }
  ' "${files[@]}" | head -n1 | grep .
}

# The keyring that verifies the bullseye release files; DEBIAN_KEYRING overrides it.
bullseye_keyring() {
  local k
  for k in ${DEBIAN_KEYRING:-} \
    /usr/share/keyrings/debian-archive-bullseye-automatic.gpg \
    /usr/share/keyrings/debian-archive-bullseye-stable.gpg \
    /usr/share/keyrings/debian-archive-keyring.gpg; do
    if [ -r "$k" ]; then
      printf '%s\n' "$k"
      return
    fi
  done
  return 1
}

# A private apt configuration under $DEBUG_DIR/apt: its own sources, lists, cache and an empty
# dpkg status, so neither the system's sources nor its package state are read or touched.
write_private_apt() {
  local mirror=$1 keyring=$2 apt=$DEBUG_DIR/apt
  mkdir -p "$apt"/{etc/apt.conf.d,etc/preferences.d,etc/sources.list.d,etc/trusted.gpg.d} \
    "$apt"/{lists/partial,cache/archives/partial,state}
  : >"$apt/state/status"
  printf 'deb [signed-by=%s] %s %s main\n' "$keyring" "$mirror" "$DEBUG_SUITE" \
    >"$apt/etc/sources.list"
  cat >"$apt/apt.conf" <<EOF
Dir::Etc "$apt/etc";
Dir::Etc::SourceList "$apt/etc/sources.list";
Dir::Etc::SourceParts "$apt/etc/sources.list.d";
Dir::Etc::Parts "$apt/etc/apt.conf.d";
Dir::Etc::PreferencesParts "$apt/etc/preferences.d";
Dir::Etc::TrustedParts "$apt/etc/trusted.gpg.d";
Dir::State "$apt/state";
Dir::State::Lists "$apt/lists";
Dir::State::status "$apt/state/status";
Dir::Cache "$apt/cache";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Dir::Log "$apt/log";
APT::Architecture "$(dpkg --print-architecture)";
APT::Sandbox::User "$(id -un)";
Acquire::Languages "none";
Acquire::Check-Valid-Until "false";
EOF
}

debug_python() {
  local stamp=$DEBUG_DIR/.provision-stamp want mirror keyring apt debs
  want=$(printf '%s %s' "$DEBUG_SUITE" "${DEBUG_PACKAGES[*]}" | sha256sum | cut -d' ' -f1)
  if stamp_matches "$stamp" "$want" && [ -x "$DEBUG_DIR/root/usr/bin/python3.9d" ]; then
    say ".debug-python: up to date"
    return
  fi
  command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    die "apt-get and dpkg-deb are needed to fetch the debug interpreter"
  mirror=$(debian_mirror) || die "no Debian mirror found in /etc/apt sources; set DEBIAN_MIRROR"
  keyring=$(bullseye_keyring) || die "no keyring for $DEBUG_SUITE found; set DEBIAN_KEYRING"
  say ".debug-python: fetching ${DEBUG_PACKAGES[*]} from $DEBUG_SUITE ($mirror, $keyring)"
  rm -rf "$DEBUG_DIR"
  write_private_apt "$mirror" "$keyring"
  apt=$DEBUG_DIR/apt
  APT_CONFIG=$apt/apt.conf apt-get -q -o Dpkg::Use-Pty=0 update >"$apt/update.log" 2>&1 ||
    die "apt-get update (private, $DEBUG_SUITE) failed; see $apt/update.log"
  debs=$DEBUG_DIR/debs
  mkdir -p "$debs"
  (cd "$debs" && APT_CONFIG=$apt/apt.conf apt-get -q download "${DEBUG_PACKAGES[@]}") \
    >"$apt/download.log" 2>&1 || die "apt-get download failed; see $apt/download.log"
  say ".debug-python: unpacking $(ls "$debs" | wc -l) packages"
  local deb
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$DEBUG_DIR/root"
  done
  # Lists and archives are only needed to download; keep the folder small.
  rm -rf "$apt/lists" "$apt/cache" "$debs"
  printf '%s' "$want" >"$stamp"
}

check_debug_python() {
  local stamp=$DEBUG_DIR/.check-stamp want
  want=$(cat "$DEBUG_DIR/.provision-stamp" .venv/.provision-stamp | sha256sum | cut -d' ' -f1)
  if stamp_matches "$stamp" "$want"; then
    return
  fi
  say "tools/pydbg: checking that the debug interpreter imports numpy and scipy.stats"
  "$ROOT/tools/pydbg" -c '
import sys, numpy, scipy.stats
assert hasattr(sys, "gettotalrefcount"), "not a debug interpreter"
scipy.stats.gaussian_kde(numpy.arange(5.0))(numpy.zeros(1))
print("[provision] tools/pydbg: Python %s, numpy %s, scipy %s"
      % (sys.version.split()[0], numpy.__version__, scipy.__version__))
' || die "the debug interpreter cannot import numpy/scipy from .venv"
  printf '%s' "$want" >"$stamp"
}

# ---- System tools: compiler and browser ------------------------------------------------------

APT_UPDATED=no
# has_candidate PACKAGE: whether the system's apt can install PACKAGE.
has_candidate() { apt-cache policy "$1" 2>/dev/null | grep -q 'Candidate: [0-9]'; }

# apt_install PACKAGE PROBE: installs PACKAGE with the system's apt; refreshes the package
# lists first only when PROBE (a package that should be known) is not, or the install fails.
apt_install() {
  if [ "$APT_UPDATED" = no ] && ! has_candidate "$2"; then
    say "apt-get update"
    apt-get -q update >/dev/null
    APT_UPDATED=yes
  fi
  say "apt-get install $1"
  local install=(apt-get -q install -y --no-install-recommends "$1")
  if ! DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null; then
    # Old package lists can name versions the mirror no longer has.
    [ "$APT_UPDATED" = no ] || die "apt-get install $1 failed"
    say "apt-get update (retrying $1)"
    apt-get -q update >/dev/null
    APT_UPDATED=yes
    DEBIAN_FRONTEND=noninteractive "${install[@]}" >/dev/null || die "apt-get install $1 failed"
  fi
}

compiler() {
  if command -v c++ >/dev/null 2>&1; then
    say "C++ compiler: $(c++ --version | head -n1)"
  elif [ "$(id -u)" -eq 0 ]; then
    apt_install g++ g++
  else
    die "no C++17 compiler (c++) on PATH; install g++ or clang++"
  fi
}

browser() {
  local name
  for name in chromium-headless-shell chrome-headless-shell chromium; do
    if command -v "$name" >/dev/null 2>&1; then
      say "browser: $(command -v "$name")"
      return
    fi
  done
  if [ "$(id -u)" -ne 0 ]; then
    say "browser: none on PATH and not root; the browser tests will be skipped"
    return
  fi
  local package=chromium
  if [ "$APT_UPDATED" = no ] && ! has_candidate chromium; then
    say "apt-get update"
    apt-get -q update >/dev/null
    APT_UPDATED=yes
  fi
  if has_candidate chromium-headless-shell; then
    package=chromium-headless-shell
  fi
  apt_install "$package" chromium
}

chart_library() {
  [ -f package.json ] || return 0
  local stamp=node_modules/.provision-stamp want
  want=$(hash_of package.json $(ls package-lock.json 2>/dev/null))
  if stamp_matches "$stamp" "$want"; then
    say "node_modules: up to date"
  else
    command -v npm >/dev/null || die "package.json exists but npm is not on PATH"
    say "node_modules: npm ci"
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    printf '%s' "$want" >"$stamp"
  fi
  if [ -f tools/fetch_echarts.py ]; then
    say "chart library: tools/fetch_echarts.py"
    .venv/bin/python tools/fetch_echarts.py
  fi
}

# ---- Main -----------------------------------------------------------------------------------

find_python
say "CPython 3.9: $PY"
make_venv .venv requirements/dev.txt
make_venv .venv-oldest requirements/oldest.txt
debug_python
check_debug_python
compiler
browser
chart_library
say "done"
