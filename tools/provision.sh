#!/usr/bin/env bash
# Prepare what the build and the tests need, inside the project tree (all git-ignored):
#   tools/provision.sh [main]  what the main command (tools/demo.sh) needs: a C++ compiler and
#                              .venv, CPython DEV_VERSION (tools/versions) with
#                              requirements/dev.txt
#   tools/provision.sh test    besides, all that the test command (tools/test.sh) needs:
#                              .venv-wheels (requirements/wheels.txt); the debug interpreters
#                              of DEBUG_VERSIONS in .debug-python/X.Y from Debian packages (the
#                              release of each: debug_suite below; run them with tools/pydbg
#                              X.Y), each with its packages' environment (debug_site_env in
#                              tools/lib.sh); the interpreters of SID_VERSIONS, with sid's debug
#                              ones, from Debian sid in .sid-python/root; chromium for the
#                              browser tests (only as root, only when none is on PATH);
#                              node_modules (npm ci) where npm is available, to check the
#                              committed chart library against
# The environments that the suite runs in on every interpreter are made afresh by tools/test.sh.
# Each step keeps a stamp holding a hash of its inputs and is skipped while the stamp matches,
# so a second run takes seconds. Interpreters are found by tools/find-python.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
# shellcheck source=tools/lib.sh
source tools/lib.sh

say() { printf '[provision] %s\n' "$*"; }
die() {
  printf '[provision] error: %s\n' "$*" >&2
  exit 1
}
hash_of() { cat "$@" | sha256sum | cut -d' ' -f1; }
stamp_matches() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

# ---- Virtual environments -------------------------------------------------------------------

# make_venv DIR X.Y REQUIREMENTS [INSTALLER]: created anew only when the interpreter changed; a
# changed requirements file (or one it includes) is installed into the existing environment.
# INSTALLER is pip (the default) or uv, once .venv-wheels has it.
make_venv() {
  local dir=$1 python requirements=$3 installer=${4:-pip} stamp="$1/.provision-stamp"
  local python_id want
  local name=${1#"$ROOT"/}
  python=$(find_python "$2") || die "CPython $2 is needed for $dir"
  python_id=$(printf '%s %s' "$("$python" -VV)" "$(readlink -f "$python")" | sha256sum |
    cut -d' ' -f1)
  want="$python_id $(hash_of requirements/*.txt)"
  if stamp_matches "$stamp" "$want" && "$dir/bin/python" -c '' 2>/dev/null; then
    say "$name: up to date ($requirements)"
    return
  fi
  if [ -f "$stamp" ] && [ "$(cut -d' ' -f1 "$stamp")" = "$python_id" ] &&
    "$dir/bin/python" -c '' 2>/dev/null; then
    say "$name: installing $requirements"
  else
    say "$name: creating with $("$python" -V) and installing $requirements"
    "$python" -m venv --clear "$dir"
  fi
  if [ "$installer" = uv ]; then
    "${UV[@]}" "${UV_INSTALL[@]}" --python "$dir/bin/python" -r "$requirements"
  else
    "$dir/bin/python" "${PIP_INSTALL[@]}" -r "$requirements"
  fi
  printf '%s' "$want" >"$stamp"
}

# ---- CPython debug interpreters from Debian packages ----------------------------------------

DEBUG_DIR=$ROOT/.debug-python

# debug_suite X.Y: the Debian release whose pythonX.Y-dbg is unpacked.
debug_suite() {
  case $1 in
    3.9) echo bullseye ;;
    3.11) echo bookworm ;;
    3.15) echo sid ;;
    *) die "no Debian release is known to ship a CPython $1 debug interpreter" ;;
  esac
}

# debug_packages X.Y: the interpreter, its headers (the -dbg include folder links into
# libpythonX.Y-dev's) and the shared libraries it needs that this system may not ship.
debug_packages() {
  printf '%s\n' "python$1-dbg" "libpython$1-dbg" "libpython$1-minimal" "libpython$1-stdlib" \
    "libpython$1-dev"
  if [ "$1" = 3.9 ]; then printf '%s\n' libffi7 libssl1.1 libmpdec3; fi
}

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

# release_keyring SUITE: the keyring that verifies SUITE's release files; DEBIAN_KEYRING
# overrides it.
release_keyring() {
  local k
  for k in ${DEBIAN_KEYRING:-} \
    "/usr/share/keyrings/debian-archive-$1-automatic.gpg" \
    "/usr/share/keyrings/debian-archive-$1-stable.gpg" \
    /usr/share/keyrings/debian-archive-keyring.gpg; do
    if [ -r "$k" ]; then
      printf '%s\n' "$k"
      return
    fi
  done
  return 1
}

# write_private_apt DIR MIRROR KEYRING SUITE: a private apt configuration under DIR with its
# own sources, lists, cache and an empty dpkg status, so neither the system's sources nor its
# package state are read or touched.
write_private_apt() {
  local apt=$1 mirror=$2 keyring=$3 suite=$4
  mkdir -p "$apt"/{etc/apt.conf.d,etc/preferences.d,etc/sources.list.d,etc/trusted.gpg.d} \
    "$apt"/{lists/partial,cache/archives/partial,state}
  : >"$apt/state/status"
  printf 'deb [signed-by=%s] %s %s main\n' "$keyring" "$mirror" "$suite" \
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

# debug_python X.Y: unpack the debug interpreter X.Y into .debug-python/X.Y/root (for sid,
# a link to the sid root, which holds it).
debug_python() {
  local v=$1 dir=$DEBUG_DIR/$1 suite packages stamp want mirror keyring apt debs deb
  suite=$(debug_suite "$v")
  if [ "$suite" = sid ]; then
    if [ ! -L "$dir/root" ]; then
      rm -rf "$dir" && mkdir -p "$dir" && ln -s "../../${SID_DIR#"$ROOT"/}/root" "$dir/root"
    fi
    [ -x "$dir/root/usr/bin/python${v}d" ] || die "the sid root has no python${v}d"
    say ".debug-python/$v: the sid root's"
    cp "$SID_DIR/.provision-stamp" "$dir/.provision-stamp"
    return
  fi
  mapfile -t packages < <(debug_packages "$v")
  stamp=$dir/.provision-stamp
  want=$(printf '%s %s' "$suite" "${packages[*]}" | sha256sum | cut -d' ' -f1)
  if stamp_matches "$stamp" "$want" && [ -x "$dir/root/usr/bin/python${v}d" ]; then
    say ".debug-python/$v: up to date"
    return
  fi
  command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    die "apt-get and dpkg-deb are needed to fetch the debug interpreter"
  mirror=$(debian_mirror) || die "no Debian mirror found in /etc/apt sources; set DEBIAN_MIRROR"
  keyring=$(release_keyring "$suite") || die "no keyring for $suite found; set DEBIAN_KEYRING"
  say ".debug-python/$v: fetching ${packages[*]} from $suite ($mirror, $keyring)"
  rm -rf "$dir"
  apt=$dir/apt
  write_private_apt "$apt" "$mirror" "$keyring" "$suite"
  APT_CONFIG=$apt/apt.conf apt-get -q -o Dpkg::Use-Pty=0 update >"$apt/update.log" 2>&1 ||
    die "apt-get update (private, $suite) failed; see $apt/update.log"
  debs=$dir/debs
  mkdir -p "$debs"
  (cd "$debs" && APT_CONFIG=$apt/apt.conf apt-get -q download "${packages[@]}") \
    >"$apt/download.log" 2>&1 || die "apt-get download failed; see $apt/download.log"
  say ".debug-python/$v: unpacking $(ls "$debs" | wc -l) packages"
  for deb in "$debs"/*.deb; do
    dpkg-deb -x "$deb" "$dir/root"
  done
  # Lists and archives are only needed to download; keep the folder small.
  rm -rf "$apt/lists" "$apt/cache" "$debs"
  printf '%s' "$want" >"$stamp"
}

# check_debug_python X.Y: the debug interpreter runs and imports numpy and scipy.stats.
check_debug_python() {
  local v=$1 stamp=$DEBUG_DIR/$1/.check-stamp want
  want=$(cat "$DEBUG_DIR/$v/.provision-stamp" "$(debug_site_env "$v")/.provision-stamp" |
    sha256sum | cut -d' ' -f1)
  if stamp_matches "$stamp" "$want"; then
    return
  fi
  say "tools/pydbg $v: checking that the debug interpreter imports numpy and scipy.stats"
  "$ROOT/tools/pydbg" "$v" -c '
import sys, numpy, scipy.stats
assert hasattr(sys, "gettotalrefcount"), "not a debug interpreter"
scipy.stats.gaussian_kde(numpy.arange(5.0))(numpy.zeros(1))
print("[provision] tools/pydbg: Python %s, numpy %s, scipy %s"
      % (sys.version.split()[0], numpy.__version__, scipy.__version__))
' || die "the debug interpreter $v cannot import numpy/scipy"
  printf '%s' "$want" >"$stamp"
}

# ---- CPython from Debian sid ----------------------------------------------------------------

# The interpreters of SID_VERSIONS (and sid's debug interpreters of DEBUG_VERSIONS) need a newer
# C library than this system's, so they are unpacked with every package they depend on, the C
# library and its loader among them, and each interpreter binary is set to start with that
# loader and to find its libraries in the root first (DT_RPATH, which also serves the
# extension modules it loads). The root is otherwise made to stand on its own: ensurepip takes
# pip from the root's wheels (this system's are too old for these interpreters), and Debian's
# multiarch pyconfig.h is reachable from the include folder alone, so that extensions build
# with this system's compiler as they would on sid.
SID_DIR=$ROOT/.sid-python
PATCHELF=$WHEEL_TOOLS/patchelf

sid_packages() {
  local v
  for v in "${SID_VERSIONS[@]}"; do
    printf '%s\n' "python$v" "python$v-dev" "python$v-venv"
  done
  for v in "${DEBUG_VERSIONS[@]}"; do
    if [ "$(debug_suite "$v")" = sid ]; then printf '%s\n' "python$v-dbg"; fi
  done
}

# relocate_sid_root ROOT: the interpreters of ROOT made to run from ROOT (see above).
relocate_sid_root() {
  local root=$1 loader libc libraries arch binary config include wheels
  loader=$root/usr/lib64/ld-linux-x86-64.so.2
  libc=$(ls "$root"/usr/lib/*/libc.so.6 2>/dev/null | head -n1)
  [ -x "$loader" ] && [ -n "$libc" ] || die "the sid root has no C library and loader"
  libraries=$(dirname "$libc")
  arch=$(basename "$libraries")
  for binary in "$root"/usr/bin/python3.[0-9]*; do
    if [ ! -L "$binary" ] && [ "$(head -c4 "$binary" | tail -c3)" = ELF ]; then
      "$PATCHELF" --set-interpreter "$loader" --force-rpath --set-rpath "$libraries" "$binary"
    fi
  done
  wheels=$root/usr/share/python-wheels/
  for config in "$root"/usr/lib/python3.*/_sysconfigdata_*.py; do
    sed -i "s|'WHEEL_PKG_DIR': '/usr/share/python-wheels/'|'WHEEL_PKG_DIR': '$wheels'|" "$config"
  done
  # pyconfig.h includes <ARCH/pythonX.Y/pyconfig.h>, which on sid is found under /usr/include.
  for include in "$root"/usr/include/python3.*; do
    mkdir -p "$include/$arch"
    ln -sfn "../../$arch/$(basename "$include")" "$include/$arch/$(basename "$include")"
  done
}

# sid_python: .sid-python/root, with the interpreters checked to run and load their modules.
sid_python() {
  local packages stamp=$SID_DIR/.provision-stamp want mirror keyring apt deb started=$SECONDS
  mapfile -t packages < <(sid_packages)
  # The root's place is in the patched binaries, and a changed relocation is a changed root.
  want=$(printf '%s %s %s' "$SID_DIR" "$(declare -f relocate_sid_root)" "${packages[*]}" |
    sha256sum | cut -d' ' -f1)
  if stamp_matches "$stamp" "$want"; then
    say ".sid-python: up to date"
    return
  fi
  command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    die "apt-get and dpkg-deb are needed to fetch CPython from Debian sid"
  [ -x "$PATCHELF" ] || die "patchelf of .venv-wheels is needed for the sid interpreters"
  mirror=$(debian_mirror) || die "no Debian mirror found in /etc/apt sources; set DEBIAN_MIRROR"
  keyring=$(release_keyring sid) || die "no keyring for sid found; set DEBIAN_KEYRING"
  say ".sid-python: fetching ${packages[*]} and their dependencies from sid ($mirror)"
  rm -rf "$SID_DIR"
  apt=$SID_DIR/apt
  write_private_apt "$apt" "$mirror" "$keyring" sid
  APT_CONFIG=$apt/apt.conf apt-get -q -o Dpkg::Use-Pty=0 update >"$apt/update.log" 2>&1 ||
    die "apt-get update (private, sid) failed; see $apt/update.log"
  # With the private, empty package state apt resolves every dependency down to the C library.
  APT_CONFIG=$apt/apt.conf apt-get -q -y --no-install-recommends --download-only \
    install "${packages[@]}" >"$apt/download.log" 2>&1 ||
    die "apt-get install --download-only (private, sid) failed; see $apt/download.log"
  say ".sid-python: unpacking $(ls "$apt"/cache/archives/*.deb | wc -l) packages"
  for deb in "$apt"/cache/archives/*.deb; do
    dpkg-deb -x "$deb" "$SID_DIR/root"
  done
  rm -rf "$apt/lists" "$apt/cache"
  relocate_sid_root "$SID_DIR/root"
  local v
  for v in "${SID_VERSIONS[@]}"; do
    "$SID_DIR/root/usr/bin/python$v" -c '
import ctypes, lzma, sqlite3, ssl, sys, zlib, _testcapi
print("[provision] .sid-python: Python %s" % sys.version.split()[0])' ||
      die "the sid interpreter $v does not run"
  done
  say ".sid-python: $(du -sh "$SID_DIR" | cut -f1) in $((SECONDS - started)) s"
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


# node_modules: the pinned npm package, which tests/test_packaging.py compares the committed
# copy of the chart library with. Neither building nor using the package needs it.
node_modules() {
  local stamp=node_modules/.provision-stamp want
  if ! command -v npm >/dev/null; then
    say "node_modules: no npm on PATH; the chart library is not compared with npm's"
    return
  fi
  want=$(hash_of package.json package-lock.json)
  if stamp_matches "$stamp" "$want"; then
    say "node_modules: up to date"
  else
    say "node_modules: npm ci"
    npm ci --no-audit --no-fund --loglevel=error >/dev/null
    printf '%s' "$want" >"$stamp"
  fi
}

# ---- Main -----------------------------------------------------------------------------------

provision_main() {
  compiler
  make_venv .venv "$DEV_VERSION" requirements/dev.txt
}

provision_test() {
  # Steps that do not depend on each other run side by side: the downloads of the debug
  # interpreters from Debian's releases and npm's packages beside the environments' installs.
  local v pids=()
  for v in "${DEBUG_VERSIONS[@]}"; do
    if [ "$(debug_suite "$v")" != sid ]; then
      debug_python "$v" &
      pids+=($!)
    fi
  done
  node_modules &
  pids+=($!)
  compiler
  # The wheel tools need no particular interpreter; 3.12 has their newest releases. They come
  # first: their uv installs the other environments.
  make_venv .venv-wheels 3.12 requirements/wheels.txt
  make_venv .venv "$DEV_VERSION" requirements/dev.txt uv
  wait_for "${pids[@]}"
  # The sid interpreters are patched with .venv-wheels' patchelf.
  sid_python
  pids=()
  for v in "${DEBUG_VERSIONS[@]}"; do
    if [ "$(debug_site_env "$v")" != "$ROOT/.venv" ]; then
      make_venv "$(debug_site_env "$v")" "$v" "requirements/debug-py$v.txt" uv &
      pids+=($!)
    fi
  done
  wait_for "${pids[@]}"
  for v in "${DEBUG_VERSIONS[@]}"; do
    if [ "$(debug_suite "$v")" = sid ]; then debug_python "$v"; fi
    check_debug_python "$v"
  done
  browser
}

# wait_for PID...: fails when a step started in the background did.
wait_for() {
  local pid
  for pid in "$@"; do
    wait "$pid" || die "a step started side by side failed (see above)"
  done
}

case ${1:-main} in
  main) provision_main ;;
  test) provision_test ;;
  *) die "usage: tools/provision.sh [main|test]" ;;
esac
say "done"
