#!/usr/bin/env bash
# Installs the build into a fresh prefix, runs the installed command from
# there (it must find the installed libraries from its own place) and
# builds the C host example from that tree alone, once through find_package
# and once through pkg-config; both programs must then print what the example
# prints on the example database (examples/c-host/example-output.txt).
#   install_test.sh BUILD_DIR SOURCE_DIR GENERATOR EXAMPLE_DATABASE LIBDIR VERSION
set -euo pipefail
build=$1 src=$2 generator=$3 db=$4 libdir=$5 version=$6
work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-install-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null

echo "the command"
command=$prefix/bin/veltro
[ "$(env -u LD_LIBRARY_PATH "$command" --version)" = "veltro $version" ]
# Every library it loads of ours is the installed one.
ldd "$command" | awk '/lib(veltro|dalvora|quenstil|veltrort)\.so/ { print $1, $3 }' | tee "$work/loaded"
[ "$(wc -l <"$work/loaded")" -eq 4 ]
while read -r name path; do
  [ "$(realpath "$path")" = "$(realpath "$prefix/$libdir/$name")" ] || { echo "$name comes from $path" >&2; exit 1; }
done <"$work/loaded"
for f in share/man/man1/veltro.1.gz share/bash-completion/completions/veltro share/doc/veltro/copyright; do
  [ -s "$prefix/$f" ] || { echo "$f is not installed" >&2; exit 1; }
done

"$src/tests/abi/c_host_consumers.sh" "$prefix" "$libdir" "$src" "$generator" "$db" "$work"
