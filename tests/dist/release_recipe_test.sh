#!/usr/bin/env bash
# Runs the README's install recipe as it stands and checks what it made.
#   release_recipe_test.sh SOURCE_DIR VERSION DATABASE INTERFACE_VERSION
#
# HOW IT WORKS
# The recipe is the first indented block of the README's "Install" section:
# its configure, build and package steps (the release preset's) run here in
# the source folder, as a reader runs them, into build-release/; its last
# line, the install, must name the packages that package_test.sh then
# installs, uses, removes and purges (with dpkg, where the machine allows
# it: VELTRO_REQUIRE_PACKAGE=1). The release build holds only what ships:
# no test and no benchmark.
set -eEuo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
src=$1 version=$2 db=$3 interface=$4
export LC_ALL=C
cd "$src"

recipe=$(awk '/^## /{ section = $0 } section == "## Install" && /^    / { print substr($0, 5); found = 1; next }
              found { exit }' README.md)
echo "the README's recipe:"
echo "$recipe"
steps=$(head -n -1 <<<"$recipe")
install=$(tail -n 1 <<<"$recipe")
[ "$steps" = "cmake --preset release && cmake --build --preset release && cpack --preset release" ]
[ "$install" = "sudo apt install ./build-release/packages/*.deb" ]

echo "running it"
bash -euo pipefail -c "$steps" >"${TMPDIR:-/tmp}/veltro-release-recipe.$$.log" 2>&1 ||
  { cat "${TMPDIR:-/tmp}/veltro-release-recipe.$$.log"; rm -f "${TMPDIR:-/tmp}/veltro-release-recipe.$$.log"; exit 1; }
rm -f "${TMPDIR:-/tmp}/veltro-release-recipe.$$.log"
build=$src/build-release

echo "only what ships"
# shellcheck disable=SC2012
[ "$(ls "$build/bin")" = veltro ] || { echo "FAIL: the release build made $(ls "$build/bin" | tr '\n' ' ')" >&2; exit 1; }
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
# VELTRO_WITH_POSTGRES stays AUTO in the cache, decided at each configure:
# what shows that the back-end was built is the library's need of libpq.
[ "$(cache VELTRO_REQUIRE_POSTGRES)" = ON ]
grep -q 'NEEDED.*\[libpq\.so' <<<"$(readelf -d "$build/lib/libdalvora.so.$version")"
# The install line's glob names the six packages, not the -dbgsym ones.
# shellcheck disable=SC2086,SC2012
names=$(cd "$build/packages" && ls ${install##*/} | sed 's/_.*//' | sort | tr '\n' ' ')
major=${version%%.*}
[ "$names" = "libdalvora$major libquenstil$major libveltro$major libveltrort$major veltro veltro-dev " ]

"$src/tests/dist/package_test.sh" "$build" "$src" Ninja "$(cache CMAKE_INSTALL_LIBDIR)" "$version" "$db" \
  "$interface" "$(cache VELTRO_PACKAGE_MAINTAINER)" "$build/packages"
