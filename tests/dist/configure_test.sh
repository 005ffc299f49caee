#!/usr/bin/env bash
# What configure says of the back-ends it builds, the settings it refuses,
# and the packages' Maintainer it takes when none is given.
#   configure_test.sh SOURCE_DIR GENERATOR
#
# HOW IT WORKS
# Each case configures the project in a scratch folder of its own (only the
# libraries, which is all a back-end changes) and must end with the status
# given and print the line given. A machine without libpq is played by
# CMAKE_DISABLE_FIND_PACKAGE_PostgreSQL, which makes find_package find
# nothing, as it finds nothing where libpq-dev is not installed.
set -euo pipefail
src=$1 generator=$2
export LC_ALL=C
work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-configure-XXXXXX")
trap 'rm -rf "$work"' EXIT
nolibpq=-DCMAKE_DISABLE_FIND_PACKAGE_PostgreSQL=ON
# name | status | what configure must say (CMake wraps a warning's or an
# error's lines; the text is compared with its lines joined) | options, in
# which "~" stands for a blank
cases=(
  "libpq found|0|veltro back-ends: SQLite, PostgreSQL|"
  "libpq found, PostgreSQL required|0|veltro back-ends: SQLite, PostgreSQL|-DVELTRO_REQUIRE_POSTGRES=ON"
  "PostgreSQL turned off|0|veltro back-ends: SQLite (PostgreSQL left out: VELTRO_WITH_POSTGRES is off)|-DVELTRO_WITH_POSTGRES=OFF"
  "no libpq|0|veltro back-ends: SQLite (PostgreSQL left out: libpq was not found; Debian: libpq-dev)|$nolibpq"
  "no libpq, AUTO said|0|veltro back-ends: SQLite (PostgreSQL left out: libpq was not found; Debian: libpq-dev)|$nolibpq -DVELTRO_WITH_POSTGRES=auto"
  "no libpq, PostgreSQL turned off|0|veltro back-ends: SQLite (PostgreSQL left out: VELTRO_WITH_POSTGRES is off)|$nolibpq -DVELTRO_WITH_POSTGRES=OFF"
  "libpq found, PostgreSQL turned on|0|veltro back-ends: SQLite, PostgreSQL|-DVELTRO_WITH_POSTGRES=ON"
  "no libpq, PostgreSQL required|1|VELTRO_REQUIRE_POSTGRES is on but libpq was not found (Debian: libpq-dev)|$nolibpq -DVELTRO_REQUIRE_POSTGRES=ON"
  "no libpq, PostgreSQL turned on|1|VELTRO_WITH_POSTGRES is on but libpq was not found (Debian: libpq-dev)|$nolibpq -DVELTRO_WITH_POSTGRES=ON"
  "a setting that is no choice|1|VELTRO_WITH_POSTGRES is \"maybe\"; it takes AUTO, ON or OFF|-DVELTRO_WITH_POSTGRES=maybe"
  "libpq found, a Maintainer of one's own|0|veltro back-ends: SQLite, PostgreSQL|-DVELTRO_PACKAGE_MAINTAINER=Ana~Ruiz~<ana@example.org>"
  "a Maintainer without an address|1|VELTRO_PACKAGE_MAINTAINER must be \"name <address>\", not \"veltro developers\"|-DVELTRO_PACKAGE_MAINTAINER=veltro~developers"
  "a Maintainer with two addresses|1|VELTRO_PACKAGE_MAINTAINER must be \"name <address>\", not \"a <b@c.org> <d@e.org>\"|-DVELTRO_PACKAGE_MAINTAINER=a~<b@c.org>~<d@e.org>"
  "PostgreSQL required and turned off|1|VELTRO_REQUIRE_POSTGRES is on but VELTRO_WITH_POSTGRES is off|-DVELTRO_REQUIRE_POSTGRES=ON -DVELTRO_WITH_POSTGRES=OFF"
)
failed=0
n=0
for c in "${cases[@]}"; do
  IFS='|' read -r name want line options <<<"$c"
  n=$((n + 1))
  if [[ $name == "libpq found"* ]] && ! pkg-config --exists libpq; then
    echo "skipped: $name: libpq is not installed (Debian: libpq-dev)"
    continue
  fi
  status=0
  read -ra options <<<"$options"
  options=("${options[@]//\~/ }")
  cmake -S "$src" -B "$work/$n" -G "$generator" -DVELTRO_BUILD_TESTS=OFF -DVELTRO_BUILD_BENCH=OFF \
    -DVELTRO_BUILD_CLI=OFF -DVELTRO_INSTALL=OFF "${options[@]}" >"$work/$n.log" 2>&1 || status=$?
  ((status == 0)) || status=1
  said=$(tr -s ' \n' '  ' <"$work/$n.log")
  if [ "$status" != "$want" ] || [[ $said != *"$line"* ]]; then
    echo "FAIL: $name: status $status (expected $want), output:" >&2
    cat "$work/$n.log" >&2
    failed=1
  else
    echo "ok: $name"
  fi
done
# The Maintainer's default: Debian's DEBFULLNAME and DEBEMAIL where both are
# set, else the address that reaches no one. maintainer WANT [VAR=VALUE...]
maintainer() {
  local want=$1 dir got
  shift
  dir=$(mktemp -d "$work/maintainer-XXXXXX")
  env -u DEBFULLNAME -u DEBEMAIL "$@" cmake -S "$src" -B "$dir" -G "$generator" -DVELTRO_BUILD_TESTS=OFF \
    -DVELTRO_BUILD_BENCH=OFF -DVELTRO_BUILD_CLI=OFF -DVELTRO_INSTALL=OFF >"$dir.log" 2>&1 ||
    { cat "$dir.log" >&2; failed=1; return; }
  got=$(sed -n 's/^VELTRO_PACKAGE_MAINTAINER:STRING=//p' "$dir/CMakeCache.txt")
  if [ "$got" = "$want" ]; then echo "ok: the Maintainer with ${*:-neither}"; else
    echo "FAIL: the Maintainer with ${*:-neither}: \"$got\", expected \"$want\"" >&2
    failed=1
  fi
}
maintainer "Ana Ruiz <ana@example.org>" "DEBFULLNAME=Ana Ruiz" DEBEMAIL=ana@example.org
maintainer "veltro developers <veltro@localhost.invalid>"
maintainer "veltro developers <veltro@localhost.invalid>" "DEBFULLNAME=Ana Ruiz"
maintainer "veltro developers <veltro@localhost.invalid>" DEBEMAIL=ana@example.org
exit "$failed"
