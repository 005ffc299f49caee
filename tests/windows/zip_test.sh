#!/usr/bin/env bash
# Packs the Windows build with CPack into veltro-<version>-win32.zip, which
# lands in the build folder whatever folder cpack runs in, looks inside, and
# uses it as a Windows shop would: the Windows test host runs from the
# unpacked folder under wine, loading the zip's DLLs; the zip's C host is
# built from the zip's headers with import libraries made from the zip's
# .def files alone (as a host built with another compiler makes them), then
# run on the example database; the zip's plug-in host is built from its
# source and loads and unloads the zip's DLLs. Each DLL's debug link names
# its debug file in the zip, checksum and all.
#   zip_test.sh BUILD_DIR SOURCE_DIR VERSION WINE CC DLLTOOL OBJDUMP PYTHON WIN_HOST EXAMPLE_DB
set -eEuo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1 src=$2 version=$3 wine=$4 cc=$5 dlltool=$6 objdump=$7 python=$8 win_host=$9 example_db=${10}
# C.UTF-8: byte order for sort, and a locale in which wine can name files
# outside ASCII.
export LC_ALL=C.UTF-8
work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-zip-XXXXXX")
trap 'rm -rf "$work"' EXIT
dlls=(veltro dalvora quenstil veltrort)

echo "packing, into the build folder"
zip=$build/veltro-$version-win32.zip
rm -f "$zip"
mkdir "$work/elsewhere"
(cd "$work/elsewhere" && cpack --config "$build/CPackConfig.cmake" -G ZIP) >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; exit 1; }
[ -f "$zip" ]
[ -z "$(ls -A "$work/elsewhere")" ] || { echo "FAIL: cpack left files where it ran:" >&2; ls -A "$work/elsewhere" >&2; exit 1; }
mkdir "$work/unpacked"
(cd "$work/unpacked" && cmake -E tar xf "$zip")
top=$work/unpacked/veltro-$version-win32

echo "what it holds"
diff -u <(printf '%s\n' LICENSE README.txt bin/{veltro,dalvora,quenstil,veltrort}.dll \
  debug/{veltro,dalvora,quenstil,veltrort}.dll.debug examples/c-host/main.c examples/plugin-host/plugin_host.c \
  include/veltro/{dalvora,dalvora_host,dalvora_module,export,quenstil,records,runtime,veltro}.h \
  lib/{veltro,dalvora,quenstil,veltrort}.def lib/lib{veltro,dalvora,quenstil,veltrort}.dll.a \
  lib/cmake/veltro/veltro{Config,ConfigVersion,Targets}.cmake lib/cmake/veltro/veltroTargets-*.cmake \
  lib/pkgconfig/veltro.pc | sort) \
  <(cd "$top" && find . -type f | sed 's|^\./||; s/veltroTargets-.*\.cmake$/veltroTargets-*.cmake/' | sort)
cmp "$top/LICENSE" "$src/LICENSE"
cmp "$top/examples/plugin-host/plugin_host.c" "$src/examples/plugin-host/plugin_host.c"
cmp "$top/examples/c-host/main.c" "$src/examples/c-host/main.c"

echo "README.txt, in Windows line ends, says what an integrator must know"
readme=$work/readme.txt
tr -d '\r' <"$top/README.txt" >"$readme"
[ "$(grep -c $'\r$' "$top/README.txt")" = "$(wc -l <"$readme")" ]
for words in veltro.dll dalvora.dll quenstil.dll veltrort.dll "Paths are UTF-8" LOAD_WITH_ALTERED_SEARCH_PATH \
  SetDllDirectoryW "HOST PROCESS ENDS" vrt_set_stop_handler "SQLite files: built in" "PostgreSQL:" lib/pkgconfig/veltro.pc; do
  grep -qF "${words//\//\\}" "$readme" || { echo "FAIL: README.txt does not say: $words" >&2; exit 1; }
done
! grep -n '@' "$readme"

echo "each DLL is stripped and names its debug file, whose checksum matches"
for name in "${dlls[@]}"; do
  dll=$top/bin/$name.dll debug=$top/debug/$name.dll.debug
  ! "$objdump" -h "$dll" | grep -q '\.debug_info'
  "$objdump" -h "$debug" | grep -q '\.debug_info'
  "${objdump%objdump}objcopy" --dump-section .gnu_debuglink="$work/link" "$dll" "$work/dll.copy"
  "$python" - "$work/link" "$debug" "$name.dll.debug" <<'PY'
import sys, zlib
link, debug, name = open(sys.argv[1], "rb").read(), open(sys.argv[2], "rb").read(), sys.argv[3]
got = link[:link.index(b"\0")].decode()
crc = int.from_bytes(link[-4:], "little")
if got != name or crc != zlib.crc32(debug):
    sys.exit(f"FAIL: the debug link names {got} with checksum {crc:08x}, not {name} ({zlib.crc32(debug):08x})")
PY
done
echo "each .def names its DLL and lists exactly what it exports"
for name in "${dlls[@]}"; do
  [ "$(head -n2 "$top/lib/$name.def")" = "LIBRARY $name.dll"$'\n'"EXPORTS" ]
  exports=$(awk 'NR > 2 { print $1 }' "$top/lib/$name.def")
  # shellcheck disable=SC2086
  "$python" "$src/tests/abi/check_exports.py" --tool "$objdump" "$top/bin/$name.dll" --exactly $exports
done

echo "the test host, on the zip's DLLs"
cp "$win_host" "$top/bin/"
(cd "$top/bin" && timeout 120 "$wine" "./$(basename "$win_host")" "$src/tests/abi/cases.txt" . | tr -d '\r' >"$work/host.out") ||
  { cat "$work/host.out"; exit 1; }
grep -q "all passed" "$work/host.out" || { cat "$work/host.out"; exit 1; }

echo "the zip's C host, linked through import libraries made from the .def files alone"
mkdir "$work/implib"
for name in "${dlls[@]}"; do
  "$dlltool" -d "$top/lib/$name.def" -l "$work/implib/$name.lib"
done
"$cc" -std=c99 -static -I"$top/include" "$top/examples/c-host/main.c" -o "$top/bin/c_host.exe" \
  "$work"/implib/{veltro,dalvora,quenstil,veltrort}.lib
cp "$example_db" "$top/bin/example.db"
(cd "$top/bin" && timeout 60 "$wine" ./c_host.exe example.db | tr -d '\r' | tee "$work/c_host.out")
diff -u "$src/examples/c-host/example-output.txt" "$work/c_host.out"

echo "the zip's plug-in host, built from its source, on the zip's DLLs"
mkdir "$work/host"
"$cc" -std=c99 -static -I"$top/include" "$top/examples/plugin-host/plugin_host.c" -o "$work/host/plugin_host.exe" \
  -lshell32
cp "$example_db" "$work/host/example.db"
(cd "$work/host" && timeout 120 "$wine" ./plugin_host.exe "Z:${top//\//\\}\\bin" example.db rru.txt 3 |
  tr -d '\r' | tee "$work/plugin.out")
[ "$(cat "$work/plugin.out")" = "3 rounds loaded, quoted and unloaded: MSP:Cuota 252935, traced 249405" ]
echo "the zip passed"
