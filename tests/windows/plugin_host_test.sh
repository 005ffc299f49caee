#!/usr/bin/env bash
# The plug-in host, run as a payroll host runs its plug-ins: the DLLs in a
# folder of their own apart from the host, the database and the trace file
# in another, every one of these names holding characters outside ASCII.
# The host loads, calls, closes and unloads the DLLs ROUNDS times in one
# process and must then end normally, with the first round's installments;
# then again holding the runtime DLL throughout, so that only the others
# come and go.
#   plugin_host_test.sh WINE PLUGIN_HOST DLL_DIR EXAMPLE_DB ROUNDS EXPECTED_LINE
set -eEuo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
wine=$1 host=$2 dlls=$3 db=$4 rounds=$5 expected=$6
# wine turns the arguments into UTF-16 from the locale's encoding.
export LC_ALL=C.UTF-8
# A crash ends the host at once instead of waiting in wine's debugger.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winedbg.exe=d"
work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-plugin-XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/host" "$work/módulos ñ" "$work/nómina/año 2024"
cp "$host" "$work/host/"
cp "$dlls"/{veltro,dalvora,quenstil,veltrort}.dll "$work/módulos ñ/"
cp "$db" "$work/nómina/año 2024/base-ü.db"

# A Windows path of a file here (the loader takes no forward slashes in the
# path of a DLL loaded with LOAD_WITH_ALTERED_SEARCH_PATH).
winpath() { printf 'Z:%s' "${1//\//\\}"; }

cd "$work/host"
for keep in "" --keep-runtime; do
  status=0
  timeout 240 "$wine" "./$(basename "$host")" "$(winpath "$work/módulos ñ")" \
    "$(winpath "$work/nómina/año 2024/base-ü.db")" "$(winpath "$work/nómina/año 2024/traza-é.txt")" "$rounds" \
    ${keep:+"$keep"} >"$work/out" 2>"$work/err" || status=$?
  tr -d '\r' <"$work/out"
  tr -d '\r' <"$work/err" >&2
  [ "$status" = 0 ] || { echo "FAIL: the host ended with status $status ${keep:+($keep)}" >&2; exit 1; }
  [ "$(tr -d '\r' <"$work/out")" = "$expected" ] || { echo "FAIL: expected: $expected" >&2; exit 1; }
done
# Each round's traced quote appended to the one trace file, under its UTF-8 name.
[ "$(grep -c '^' "$work/nómina/año 2024/traza-é.txt")" -ge $((2 * rounds)) ]
echo "plug-in host passed"
