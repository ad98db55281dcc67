#!/usr/bin/env bash
# Cross-builds for 64-bit Windows with Debian's mingw-w64 (posix threads):
# installs the compilers and Wine (which runs the result in the tests), builds
# OpenSSL 3 from Debian's own source package once per version into a cache
# outside the tree, then builds the Windows probe of tests/windows/ into
# build-windows/probe (its tests: cd build-windows/probe && ctest -L wine).
#   scripts/build-windows.sh [--no-install] [build folder]   (default: build-windows)
# SERBRIDGE_WIN_CACHE moves the OpenSSL cache (default /var/cache/serbridge-win).
# Each step prints how long it took.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
root=$PWD

install=1
if [ "${1:-}" = --no-install ]; then
  install=0
  shift
fi
out=$(realpath -m "${1:-build-windows}")
cache=${SERBRIDGE_WIN_CACHE:-/var/cache/serbridge-win}
host=x86_64-w64-mingw32
jobs=$(nproc)

# The cross compilers (posix thread model: std::thread), Wine to run the
# result, and what apt-get source and OpenSSL's Configure need.
tools=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
       mingw-w64-x86-64-dev wine wine64 zip dpkg-dev debian-archive-keyring gpgv xz-utils
       perl make cmake python3)

step_start=$SECONDS
step() { # step NAME: names the step that starts; step_done says how long it took
  echo "== $1" >&2
  step_start=$SECONDS
}
step_done() {
  echo "   done in $((SECONDS - step_start)) s" >&2
}

install_tools() {
  local missing=() p
  for p in "${tools[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  source "$root/scripts/apt.sh"
  export DEBIAN_FRONTEND=noninteractive
  apt_get update -qq
  # Wine's recommends (fonts, sound, 3D, Mono and Gecko loaders) serve
  # windows and installers; console programs need none of them.
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
}

# The version of Debian's openssl source that this machine runs (libssl3), so
# the Windows build uses the same OpenSSL as the Linux one where it can.
openssl_version() {
  dpkg-query -W -f='${source:Version}' libssl3 2>/dev/null ||
    dpkg-query -W -f='${source:Version}' libssl-dev
}

# apt with every list, cache and source list inside $out/apt: the machine's
# apt configuration stays untouched, and apt still checks the archive's
# signatures with Debian's keyring.
private_apt() {
  local a=$out/apt tool=$1
  shift
  "$tool" -o Dir::Etc::sourcelist="$a/sources.list" -o Dir::Etc::sourceparts="$a/sources.list.d" \
    -o Dir::State::lists="$a/lists" -o Dir::Cache="$a/cache" -o Dir::State::status="$a/status" \
    -o APT::Sandbox::User=root "$@"
}

# The deb-src lines: the suites of the machine's own release, the security
# suite included, since a fix of OpenSSL usually lands there first.
write_private_sources() {
  local a=$out/apt codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  mkdir -p "$a/sources.list.d" "$a/lists/partial" "$a/cache/archives/partial"
  : >"$a/status"
  cat >"$a/sources.list" <<EOF
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $codename-updates main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian-security $codename-security main
EOF
}

# fetch_openssl VERSION: unpacks Debian's openssl source, its patches applied,
# into $out/openssl-src and prints the version it got: VERSION when the archive
# serves it, else the newest version that it lists and serves (an index may
# name a version whose files a mirror does not hold yet).
fetch_openssl() {
  local want=$1 src=$out/openssl-src v
  write_private_sources
  private_apt apt-get update -qq
  for v in "$want" $(private_apt apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV); do
    rm -rf "$src" && mkdir -p "$src"
    if (cd "$src" && private_apt apt-get source -qq "openssl=$v" >/dev/null 2>"$src.log"); then
      echo "$v"
      return 0
    fi
    echo "   openssl $v: $(grep -m1 '^E:' "$src.log" || echo 'not fetched')" >&2
  done
  echo "no openssl source could be fetched" >&2
  return 1
}

# The places that the Windows libcrypto looks at by itself (openssl.cnf,
# modules, engines). Configure would take these as Linux paths under the
# prefix; a path such as \usr\local\ssl on Windows lies on the current drive,
# where any user may create it, so they go where only an administrator writes.
win_dirs=("OPENSSLDIR=C:/Program Files/Common Files/SSL"
          "ENGINESDIR=C:/Program Files/OpenSSL/lib/engines-3"
          "MODULESDIR=C:/Program Files/OpenSSL/lib/ossl-modules")

# build_openssl SOURCE_DIR PREFIX: static libssl and libcrypto for mingw64,
# installed under PREFIX (include/, lib/, lib/pkgconfig/); no programs, tests,
# documents or loadable modules. The install goes through a staging folder and
# one rename, so PREFIX is either whole or absent.
build_openssl() {
  local dir=$1 prefix=$2 stage=$2.stage
  local log=$out/openssl-build.log
  rm -rf "$stage"
  echo "   building $(basename "$dir") (log: $log)" >&2
  if ! (
    cd "$dir"
    ./Configure mingw64 no-shared no-module no-tests --cross-compile-prefix=$host- \
      --prefix="$prefix" --libdir=lib
    make -j"$jobs" build_libs "${win_dirs[@]}"
    make install_dev DESTDIR="$stage" "${win_dirs[@]}"
  ) >"$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "the OpenSSL build failed; its whole log: $log" >&2
    return 1
  fi
  touch "$stage$prefix/.complete"
  mv "$stage$prefix" "$prefix"
  rm -rf "$stage"
}

# Makes sure the cache holds a finished build for this machine's version and
# prints its folder. When the archive did not serve that version, the cache
# remembers which one stood in for it, so the next build need not ask again.
ensure_openssl() {
  local want got
  want=$(openssl_version)
  got=$want
  [ -f "$cache/openssl-$want/.complete" ] || got=$(cat "$cache/stand-in-for-$want" 2>/dev/null || echo "$want")
  if [ ! -f "$cache/openssl-$got/.complete" ]; then
    got=$(fetch_openssl "$want")
    if [ "$got" != "$want" ]; then
      echo "$got" >"$cache/stand-in-for-$want"
    fi
    if [ ! -f "$cache/openssl-$got/.complete" ]; then
      build_openssl "$(ls -d "$out"/openssl-src/openssl-*/)" "$cache/openssl-$got"
    fi
  fi
  echo "$cache/openssl-$got"
}

mkdir -p "$out"
if [ $install -eq 1 ]; then
  step "installing the cross tools and Wine"
  install_tools
  step_done
fi

step "OpenSSL for Windows"
mkdir -p "$cache"
openssl_dir=$(ensure_openssl)
echo "   $openssl_dir" >&2
step_done

step "the Windows probe"
cmake -S tests/windows -B "$out/probe" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DOPENSSL_ROOT_DIR="$openssl_dir" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$out/probe" -j"$jobs"
step_done
