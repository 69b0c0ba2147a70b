#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, builds the small C host in
# this folder against the installed tree both ways (pkg-config, and the CMake
# package), and runs each: it must run and load the installed library. The
# installed sqlkeep must load the installed library too, not the build tree's.
#   test_install.sh BUILD_DIR C_COMPILER
set -euo pipefail
build=$1
cc=$2
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

fail() {
  echo "install test: $*" >&2
  exit 1
}

# The library a host printed must be the installed one.
installed() {  # installed WHAT PATH
  case "$2" in
    "$prefix"/*) ;;
    *) fail "$1 loaded '$2', not the library installed in $prefix" ;;
  esac
}

cmake --install "$build" --prefix "$prefix" >/dev/null
pc=$(find "$prefix" -name quorvex-sqlkeep.pc)
[ -n "$pc" ] || fail "no quorvex-sqlkeep.pc installed"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
got=$(pkg-config --variable=prefix quorvex-sqlkeep)
[ "$got" = "$prefix" ] || fail "pkg-config prefix is '$got', not '$prefix'"

# shellcheck disable=SC2046  # the flags are words
"$cc" -std=c11 -Wall -Wextra -Werror "$here/host.c" $(pkg-config --cflags --libs quorvex-sqlkeep) \
  -o "$tmp/host-pkg-config"
lib=$(env -u LD_LIBRARY_PATH "$tmp/host-pkg-config") || fail "the pkg-config host failed"
installed "the pkg-config host" "$lib"

cmake -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$tmp/consumer" >/dev/null
lib=$(env -u LD_LIBRARY_PATH "$tmp/consumer/host") || fail "the CMake package host failed"
installed "the CMake package host" "$lib"

answer=$(env -u SQLKEEP_LIB "$prefix/bin/sqlkeep" version --json)
case "$answer" in
  *"\"library\":\"$prefix/"*) ;;
  *) fail "the installed sqlkeep loaded another library: $answer" ;;
esac
echo "install test passed: $lib"
