#!/usr/bin/env bash
# Packs the Windows build with CPack into veltro-<version>-win32.zip, looks
# inside, and uses it as a Windows shop would: the Windows test host runs
# from the unpacked folder under wine, loading the zip's DLLs, and the C
# host example is built from the zip's headers with import libraries made
# from the zip's .def files alone (as a host built with another compiler
# makes them), then run on the example database.
#   zip_test.sh BUILD_DIR SOURCE_DIR VERSION WINE CC DLLTOOL OBJDUMP PYTHON WIN_HOST EXAMPLE_DB
set -eEuo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1 src=$2 version=$3 wine=$4 cc=$5 dlltool=$6 objdump=$7 python=$8 win_host=$9 example_db=${10}
export LC_ALL=C
work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT
dlls=(veltro dalvora quenstil veltrort)

echo "packing"
cpack --config "$build/CPackConfig.cmake" -G ZIP -B "$work/cpack" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
zip=$work/cpack/veltro-$version-win32.zip
[ -f "$zip" ]
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
top=$work/unpacked/veltro-$version-win32

echo "what it holds"
diff -u <(printf '%s\n' LICENSE bin/{veltro,dalvora,quenstil,veltrort}.dll \
  include/veltro/{dalvora,export,quenstil,records,runtime,veltro}.h \
  lib/{veltro,dalvora,quenstil,veltrort}.def lib/lib{veltro,dalvora,quenstil,veltrort}.dll.a \
  lib/cmake/veltro/veltro{Config,ConfigVersion,Targets}.cmake lib/cmake/veltro/veltroTargets-*.cmake \
  lib/pkgconfig/veltro.pc | sort) \
  <(cd "$top" && find . -type f | sed 's|^\./||; s/veltroTargets-.*\.cmake$/veltroTargets-*.cmake/' | sort)
cmp "$top/LICENSE" "$src/LICENSE"

echo "each .def lists exactly what its DLL exports"
for name in "${dlls[@]}"; do
  exports=$(awk 'NR > 1 { print $1 }' "$top/lib/$name.def")
  # shellcheck disable=SC2086
  "$python" "$src/tests/abi/check_exports.py" --tool "$objdump" "$top/bin/$name.dll" --exactly $exports
done

echo "the test host, on the zip's DLLs"
cp "$win_host" "$top/bin/"
(cd "$top/bin" && timeout 120 "$wine" "./$(basename "$win_host")" "$src/tests/abi/cases.txt" . | tr -d '\r' >"$work/host.out") ||
  { cat "$work/host.out"; exit 1; }
grep -q "all passed" "$work/host.out" || { cat "$work/host.out"; exit 1; }

echo "the C host, linked through import libraries made from the .def files"
mkdir "$work/implib"
for name in "${dlls[@]}"; do
  "$dlltool" -d "$top/lib/$name.def" -D "$name.dll" -l "$work/implib/$name.lib"
done
"$cc" -std=c99 -static -I"$top/include" "$src/examples/c-host/main.c" -o "$top/bin/c_host.exe" \
  "$work"/implib/{veltro,dalvora,quenstil,veltrort}.lib
cp "$example_db" "$top/bin/example.db"
(cd "$top/bin" && timeout 60 "$wine" ./c_host.exe example.db | tr -d '\r' | tee "$work/c_host.out")
diff -u "$src/examples/c-host/example-output.txt" "$work/c_host.out"
echo "the zip passed"
