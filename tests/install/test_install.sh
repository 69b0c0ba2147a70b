#!/usr/bin/env bash
# Installs the build tree into a fresh prefix, builds the small C host in
# this folder against the installed tree both ways (pkg-config, and the CMake
# package), and runs each: it must run and load the installed library. The
# installed sqlkeep and sqlkeep.py must load the installed library too, not
# the build tree's. Then what a packager relies on: the SONAME and the
# version node of the exports, the headers in their own folder, the
# components installed one by one, the manual pages as man renders them and
# the bash completion.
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
libfile=$(find "$prefix" -name quorvex-sqlkeep.so)
[ -n "$libfile" ] || fail "no quorvex-sqlkeep.so installed"
libdir=$(dirname "$libfile")

# The file hosts load, the SONAME hosts record, and one version node for
# exactly the listed exports.
soname=$(readelf -d "$libfile" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = quorvex-sqlkeep.so.1 ] || fail "SONAME is '$soname', not quorvex-sqlkeep.so.1"
[ "$(realpath "$libdir/quorvex-sqlkeep.so")" = "$(realpath "$libdir/quorvex-sqlkeep.so.1")" ] ||
  fail "quorvex-sqlkeep.so and quorvex-sqlkeep.so.1 are not the same library"
versioned=$(readelf --dyn-syms -W "$libfile" | awk '$5 == "GLOBAL" && $7 != "UND" && $7 != "ABS" {print $8}' | sort)
want=$(sed 's/$/@@QUORVEX_SQLKEEP_1/' "$build/exports.txt" | sort)
[ "$versioned" = "$want" ] || fail "the exports are not the listed ones in node QUORVEX_SQLKEEP_1: $versioned"

# The headers in their own folder, none at the top of include/.
for h in sqlkeep.h tds_client.h sqlkeep_version.h; do
  [ -f "$prefix/include/quorvex-sqlkeep/$h" ] || fail "$h is not in include/quorvex-sqlkeep/"
  [ ! -e "$prefix/include/$h" ] || fail "$h is installed at the top of include/"
done

pc=$(find "$prefix" -name quorvex-sqlkeep.pc)
[ -n "$pc" ] || fail "no quorvex-sqlkeep.pc installed"
export PKG_CONFIG_PATH
PKG_CONFIG_PATH=$(dirname "$pc")
got=$(pkg-config --variable=prefix quorvex-sqlkeep)
[ "$got" = "$prefix" ] || fail "pkg-config prefix is '$got', not '$prefix'"
got=$(pkg-config --cflags quorvex-sqlkeep | xargs)
[ "$got" = "-I$prefix/include/quorvex-sqlkeep" ] || fail "pkg-config --cflags is '$got'"

# shellcheck disable=SC2046  # the flags are words
"$cc" -std=c11 -Wall -Wextra -Werror "$here/host.c" $(pkg-config --cflags --libs quorvex-sqlkeep) \
  -o "$tmp/host-pkg-config"
lib=$(env -u LD_LIBRARY_PATH "$tmp/host-pkg-config") || fail "the pkg-config host failed"
installed "the pkg-config host" "$lib"
needed=$(readelf -d "$tmp/host-pkg-config" | sed -n 's/.*Shared library: \[\(quorvex.*\)\]/\1/p')
[ "$needed" = quorvex-sqlkeep.so.1 ] || fail "the pkg-config host needs '$needed', not quorvex-sqlkeep.so.1"

cmake -S "$here/consumer" -B "$tmp/consumer" -DCMAKE_C_COMPILER="$cc" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
cmake --build "$tmp/consumer" >/dev/null
lib=$(env -u LD_LIBRARY_PATH "$tmp/consumer/host") || fail "the CMake package host failed"
installed "the CMake package host" "$lib"
grep -q "$prefix/include/quorvex-sqlkeep" "$tmp/consumer/compile_commands.json" ||
  fail "the CMake package does not name include/quorvex-sqlkeep"

answer=$(env -u SQLKEEP_LIB "$prefix/bin/sqlkeep" version --json)
case "$answer" in
  *"\"library\":\"$prefix/"*) ;;
  *) fail "the installed sqlkeep loaded another library: $answer" ;;
esac
# sqlkeep.py from the installed tree loads the installed library, and a
# failure answer is raised with its kind.
pydir=$(dirname "$(find "$prefix" -name sqlkeep.py)")
got=$(cd "$tmp" && env -u SQLKEEP_LIB PYTHONPATH="$pydir" python3 -c '
import sqlkeep
lib = sqlkeep.Library()
try:
    lib.test_connection({})
except sqlkeep.Error as e:
    print(lib.path, lib.version(), e.error_kind, e.message)
') || fail "the installed sqlkeep.py failed"
case "$got" in
  "$prefix"/*" quorvex-sqlkeep 1.0.0 config user required") ;;
  *) fail "the installed sqlkeep.py said: $got" ;;
esac

# Components: sqlkeep-sim only with its own; the other three without it.
cmake --install "$build" --prefix "$tmp/sim" --component sim >/dev/null
got=$(cd "$tmp/sim" && find . -type f | sort | tr '\n' ' ')
[ "$got" = "./bin/sqlkeep-sim ./share/man/man1/sqlkeep-sim.1 " ] || fail "the sim component holds: $got"
for c in library development cli; do cmake --install "$build" --prefix "$tmp/nosim" --component "$c" >/dev/null; done
[ ! -e "$tmp/nosim/bin/sqlkeep-sim" ] || fail "sqlkeep-sim installed without its component"
[ -x "$tmp/nosim/bin/sqlkeep" ] && [ -f "$tmp/nosim/include/quorvex-sqlkeep/sqlkeep.h" ] ||
  fail "library, development and cli do not hold sqlkeep and its headers"

# The manual pages render without a warning and name every option the
# programs' help texts name.
options_of() { "$@" --help | grep -o -- '--[a-z][a-z-]*' | sort -u; }
check_page() {  # check_page PAGE OPTIONS...
  local page=$1 text warnings missing=""
  shift
  [ -f "$page" ] || fail "no manual page $page"
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man warns about $(basename "$page"): $warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | tr -d '\n' | sed 's/‐ *//g')
  for opt in "$@"; do
    grep -qF -- "$opt" <<<"$text" || missing="$missing $opt"
  done
  [ -z "$missing" ] || fail "$(basename "$page") does not name$missing"
}
man1=$prefix/share/man/man1
cli_opts=$(for c in "" version test list backup; do options_of "$prefix/bin/sqlkeep" $c; done | sort -u)
# shellcheck disable=SC2086  # one word per option
check_page "$man1/sqlkeep.1" $cli_opts version test list backup
# shellcheck disable=SC2046
check_page "$man1/sqlkeep-sim.1" $(options_of "$prefix/bin/sqlkeep-sim")

# Bash completion of the installed sqlkeep: commands, options of the
# command, and the values of a choice.
completion=$prefix/share/bash-completion/completions/sqlkeep
[ -f "$completion" ] || fail "no bash completion installed"
complete_words() {
  PATH="$prefix/bin:$PATH" bash -c '
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMPREPLY=()
    _sqlkeep; echo "${COMPREPLY[*]}"' _ "$completion" "$@"
}
# Every command is offered (later versions add commands: each must be
# there, and nothing that is not a command).
commands=" $(complete_words sqlkeep "") "
for c in version test list backup run restore drill; do
  [[ $commands == *" $c "* ]] || fail "completion of the command lacks $c:$commands"
done
[[ $commands != *" -"* ]] || fail "completion of the command offers options:$commands"
[ "$(complete_words sqlkeep backup --datab)" = "--database --databases" ] || fail "completion of --datab: $(complete_words sqlkeep backup --datab)"
[ "$(complete_words sqlkeep list --da)" = "" ] || fail "list completes a backup option"
[ "$(complete_words sqlkeep backup --type d)" = "differential diff" ] ||
  fail "completion of --type d: $(complete_words sqlkeep backup --type d)"
[ "$(complete_words sqlkeep backup --database "")" = "" ] || fail "completion offered words for a database name"

echo "install test passed: $lib"
