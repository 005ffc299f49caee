#!/usr/bin/env bash
# Installs the build into a fresh prefix and builds the C host example from
# that tree alone, once through find_package and once through pkg-config;
# both programs must then print what the example prints on the example
# database (examples/c-host/example-output.txt).
#   install_test.sh BUILD_DIR SOURCE_DIR GENERATOR EXAMPLE_DATABASE
set -euo pipefail
build=$1 src=$2 generator=$3 db=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null

expect() { diff "$src/examples/c-host/example-output.txt" "$1"; }

echo "find_package consumer"
cmake -S "$src/examples/c-host" -B "$work/consumer" -G "$generator" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
cmake --build "$work/consumer" >/dev/null
"$work/consumer/veltro_c_host" "$db" | tee "$work/out1"
expect "$work/out1"

echo "pkg-config consumer"
pc=$(dirname "$(find "$work/prefix" -name veltro.pc | head -n1)")
export PKG_CONFIG_PATH=$pc
libdir=$(pkg-config --variable=libdir veltro)
# shellcheck disable=SC2046
cc -std=c99 $(pkg-config --cflags veltro) "$src/examples/c-host/main.c" -o "$work/pc-host" \
   $(pkg-config --libs veltro) -pthread -Wl,-rpath,"$libdir"
"$work/pc-host" "$db" | tee "$work/out2"
expect "$work/out2"
