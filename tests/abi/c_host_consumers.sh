#!/usr/bin/env bash
# Builds the C host example against an installed veltro alone, once through
# find_package and once through pkg-config, and runs both programs on the
# example database: each must print what examples/c-host/example-output.txt
# holds.
# Shared by the test of the installed tree and the test of the packages.
#   c_host_consumers.sh PREFIX LIBDIR SOURCE_DIR GENERATOR DATABASE WORK_DIR
# LIBDIR is the libraries' folder below PREFIX (lib, lib/x86_64-linux-gnu).
set -euo pipefail
prefix=$1 libdir=$2 src=$3 generator=$4 db=$5 work=$6

expect() { diff -u "$src/examples/c-host/example-output.txt" "$1"; }

echo "find_package consumer"
cmake -S "$src/examples/c-host" -B "$work/consumer" -G "$generator" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
# The package found is the one under PREFIX, not another installed elsewhere.
found=$(sed -n 's/^veltro_DIR:PATH=//p' "$work/consumer/CMakeCache.txt")
[ "$found" = "$prefix/$libdir/cmake/veltro" ] || { echo "find_package found veltro in $found" >&2; exit 1; }
cmake --build "$work/consumer" >/dev/null
"$work/consumer/veltro_c_host" "$db" | tee "$work/out1"
expect "$work/out1"

echo "pkg-config consumer"
export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
pc_libdir=$(pkg-config --variable=libdir veltro)
[ "$(realpath "$pc_libdir")" = "$(realpath "$prefix/$libdir")" ] || { echo "pkg-config names $pc_libdir" >&2; exit 1; }
# shellcheck disable=SC2046
cc -std=c99 $(pkg-config --cflags veltro) "$src/examples/c-host/main.c" -o "$work/pc-host" \
   $(pkg-config --libs veltro) -pthread -Wl,-rpath,"$pc_libdir"
"$work/pc-host" "$db" | tee "$work/out2"
expect "$work/out2"
