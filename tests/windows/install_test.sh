#!/usr/bin/env bash
# Installs the Windows build into a fresh prefix and cross-builds the C host
# example from that tree alone through find_package; the program, with the
# installed DLLs beside it, must then print under wine what the example
# prints on the example database (examples/c-host/example-output.txt).
#   install_test.sh BUILD_DIR SOURCE_DIR GENERATOR TOOLCHAIN_FILE WINE EXAMPLE_DATABASE
set -euo pipefail
build=$1 src=$2 generator=$3 toolchain=$4 wine=$5 db=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-win-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
# veltro_DIR names the package folder itself: a cross build looks for
# packages only below the target's root otherwise.
cmake -S "$src/examples/c-host" -B "$work/consumer" -G "$generator" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -Dveltro_DIR="$work/prefix/lib/cmake/veltro" >/dev/null
cmake --build "$work/consumer" >/dev/null
cp "$work/prefix/bin/"*.dll "$work/consumer/"
timeout 60 "$wine" "$work/consumer/veltro_c_host.exe" "$db" | tr -d '\r' | tee "$work/out"
diff "$src/examples/c-host/example-output.txt" "$work/out"
