#!/usr/bin/env bash
# Runs the README's quick start as a reader would, and holds the explain
# report shown in doc/command.md to what the command prints for it.
#   doc_examples_test.sh VELTRO SOURCE_DIR
#
# The quick start is the first indented block of the README's "Quick start"
# section. Its first two lines install the packages and build the command,
# which the test's own build has done; the rest run here in a scratch folder,
# with build/bin/veltro standing for the command under test.
set -eEuo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
veltro=$1 src=$2
export LC_ALL=C

block() { # FILE SECTION: the first indented block of the section
  awk -v want="$2" '/^## /{ section = $0 } section == want && /^    / { print substr($0, 5); found = 1; next }
                    found { exit }' "$1"
}

quick=$(block "$src/README.md" "## Quick start")
[ "$(wc -l <<<"$quick")" -eq 6 ]
[ "$(sed -n 1p <<<"$quick")" = "scripts/install-deps" ]
[ "$(sed -n 2p <<<"$quick")" = "cmake --preset dev && cmake --build --preset dev --target veltro" ]
steps=$(tail -n +3 <<<"$quick")
grep -q 'veltro init ' <<<"$steps"
grep -q 'veltro quote ' <<<"$steps"
grep -q 'veltro explain ' <<<"$steps"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/bin"
ln -s "$veltro" "$work/build/bin/veltro"
ln -s "$src/examples" "$work/examples"
cd "$work"
# The steps' output is their commands' in order: init, the load, the quote's
# rows, the explain report.
bash -euo pipefail -c "$steps" >out.txt 2>err.txt || { cat err.txt; exit 1; }
[ "$(head -n 1 examples/requests.csv | tr -d '\r'),CUOTA,TASA_PERIODO,ERROR,WARNING" = "$(grep -m1 '^EMPLEADO' out.txt)" ]
rows=$(($(grep -c . examples/requests.csv) - 1))
[ "$(grep -c '^[0-9]' out.txt)" -ge "$rows" ]

# doc/command.md shows the first example request's report, as explain
# prints it (each report ends with a blank line).
block "$src/doc/command.md" "## Explaining an installment" >shown.txt
[ -s shown.txt ]
head -n 2 examples/requests.csv | "$veltro" explain --db payroll.db - 2>/dev/null >printed.txt
echo >>shown.txt
diff -u shown.txt printed.txt
# The quick start's explain is that same report.
tail -n "$(wc -l <printed.txt)" out.txt | diff -u printed.txt -
echo "the README's quick start and doc/command.md's explain report hold"
