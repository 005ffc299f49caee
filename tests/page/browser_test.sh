#!/usr/bin/env bash
# The page of veltro serve in a real browser: the service runs on 127.0.0.1
# on a free port with the example database, and headless chromium opens
# links to the page, lets its script run and dumps the document. The link of
# the README's example request shows its installment; requests that fail
# show their error in words. The page's files are served byte for byte, each
# with its exact content type and a Content-Security-Policy that lets in
# nothing but the service's own files, and the browser reports no breach of
# that policy.
#   browser_test.sh VELTRO SOURCE_DIR OUT_DIR
# Screenshots are kept in OUT_DIR (page.png: the answered example;
# page-error.png: a request that fails; page-token.png: a service with a
# token, asking for it). Without chromium the test is
# skipped, unless VELTRO_REQUIRE_BROWSER is set (CI), where that fails.
set -euo pipefail
veltro=$1 source=$2 out=$3
fail() { echo "FAILED: $*" >&2; exit 1; }
browser=$(command -v chromium || true)
if [ -z "$browser" ]; then
  [ -z "${VELTRO_REQUIRE_BROWSER:-}" ] || fail "chromium is not installed (scripts/install-deps installs it)"
  echo "skipped: chromium is not installed (scripts/install-deps installs it)"; exit 77
fi
work=$(mktemp -d)
server=""
stop() {
  if [ -n "$server" ]; then kill -TERM "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap stop EXIT
mkdir -p "$out"

"$veltro" init "$work/payroll.db" >/dev/null
sqlite3 "$work/payroll.db" < "$source/examples/payroll.sql"

# Port 0: the service takes one the system picks and says which.
start_service() {
  # The log is there before the service is: the loop below may read it
  # before the background shell has opened it.
  : >"$work/serve.log"
  "$veltro" serve --db "$work/payroll.db" --listen 127.0.0.1:0 "$@" 2>"$work/serve.log" &
  server=$!
  base=""
  for _ in $(seq 400); do
    base=$(sed -n 's/^veltro serve: listening on \(http:[^ ]*\) .*/\1/p' "$work/serve.log")
    [ -n "$base" ] && break
    kill -0 "$server" 2>/dev/null || { cat "$work/serve.log" >&2; fail "veltro serve stopped at start"; }
    sleep 0.05
  done
  [ -n "$base" ] || { cat "$work/serve.log" >&2; fail "veltro serve never said where it listens"; }
  case $base in http://127.0.0.1:*) ;; *) fail "veltro serve listens on $base, not on 127.0.0.1" ;; esac
}
start_service

# Each file of the page: path|file|content type.
while IFS='|' read -r path file type; do
  curl -fsS -D "$work/headers" -o "$work/body" "$base$path" || fail "GET $path"
  cmp -s "$work/body" "$source/cli/serve/page/$file" || fail "GET $path is not $file byte for byte"
  grep -qix "content-type: $type"$'\r' "$work/headers" || fail "GET $path: not served as $type: $(grep -i '^content-type' "$work/headers")"
  # The policy names no source but the service itself and allows nothing
  # inline: the page's own files are all it may load.
  policy=$(sed -n 's/^content-security-policy: *//Ip' "$work/headers" | tr -d '\r')
  case $policy in
    "default-src 'none'"*|"default-src 'self'"*) ;;
    *) fail "GET $path: the Content-Security-Policy does not close everything by default: ${policy:-none}" ;;
  esac
  if grep -Eq "unsafe-|https?:|\*|data:" <<<"$policy"; then fail "GET $path: the Content-Security-Policy lets in more than the service: $policy"; fi
done <<'FILES'
/|index.html|text/html; charset=utf-8
/page.css|page.css|text/css; charset=utf-8
/page.js|page.js|text/javascript; charset=utf-8
FILES

open_page() {  # URL DOM_FILE [SCREENSHOT]
  local profile
  profile=$(mktemp -d -p "$work")
  # Virtual time runs only while nothing is pending (the page's requests
  # to the service are), so the budget ends after the script has answered
  # however slow the machine; --enable-logging shows the console, where a
  # breach of the Content-Security-Policy would be told. The browser's own
  # sandbox needs user namespaces that containers and root often lack; the
  # page it opens is the service's alone.
  local flags=(--headless --no-sandbox --disable-gpu --no-first-run --user-data-dir="$profile"
               --enable-logging=stderr --v=0 --virtual-time-budget=10000 --window-size=1000,2000)
  "$browser" "${flags[@]}" --dump-dom "$1" >"$2" 2>"$work/browser.log" || { cat "$work/browser.log" >&2; fail "chromium failed on $1"; }
  if grep -i "content security policy" "$work/browser.log" >&2; then fail "the page breaches its Content-Security-Policy"; fi
  if [ -n "${3:-}" ]; then
    "$browser" "${flags[@]}" --screenshot="$3" "$1" >/dev/null 2>&1 || fail "chromium made no screenshot of $1"
  fi
}

example="EMPLEADO=1001&N_PRESTAMO=P-2024-001&CONCEPTO=PNOM&F_INICIO=2024-03-01&VALOR=5000000&MONTO_BASE=0&MONTO_DEDUC=0"
example+="&PLAZO=360&AMORTIZACION=30&I=18&PER_I=30&PER_GR_K=0&CALENDAR=C"
# An installment past the digits a browser's number keeps, 19 of them: the
# page must show the command's own.
large=${example/VALOR=5000000/VALOR=50000000000000000000}
large_cuota=$(printf '%s\n%s\n' "$(sed 's/=[^&]*//g; s/&/,/g' <<<"$large")" "$(sed 's/[^=&]*=//g; s/&/,/g' <<<"$large")" \
  | "$veltro" quote --db "$work/payroll.db" - | sed -n 2p | cut -d, -f14)
case $large_cuota in ?????????????????*) ;; *) fail "the large installment has too few digits: $large_cuota" ;; esac
# name|query|state the page ends in|what #cuota holds|what the page must show
while IFS='|' read -r name query state cuota shown; do
  shot=""
  case $name in
    example) shot="$out/page.png" ;;
    "bad date") shot="$out/page-error.png" ;;
  esac
  open_page "$base/?$query" "$work/dom.html" "$shot"
  grep -q "<main id=\"page\" data-state=\"$state\">" "$work/dom.html" \
    || fail "$name: the page is not $state: $(grep -o '<main[^>]*>' "$work/dom.html")"
  grep -qF "<dd id=\"cuota\">$cuota</dd>" "$work/dom.html" \
    || fail "$name: #cuota is not $cuota: $(grep -o '<dd id="cuota">[^<]*' "$work/dom.html")"
  grep -qF -- "$shown" "$work/dom.html" || fail "$name: the page does not show: $shown"
done <<CASES
example|$example|answered|252935|VlrIni</dt><dd>2758885, the amount to amortize: VALOR - Vlr_F = 5000000 - 2241115 = 2758885</dd>
chart|$example|answered|252935|<svg viewBox="0 0 720 320" role="img" aria-labelledby="chart-title"><title id="chart-title">Loan of 5000000 from 2024-03-01: 2758885 left to amortize, 2241115 covered by scheduled payments</title>
payments|$example|answered|252935|<td>2024-12-20</td><td>1500000</td><td>PRIMA</td><td>290</td><td>9.66666666666667</td><td>1.15479548</td><td>1298931</td>
the address's values|${example/CALENDAR=C/CALENDAR=J}|answered|252684|Quoted loan P-2024-001 of employee 1001.
defaults where the address is silent|EMPLEADO=1001&N_PRESTAMO=P-2024-001&CONCEPTO=PNOM&F_INICIO=2024-03-01&VALOR=5000000&PLAZO=360&I=18|answered|252935|<a id="link" href="?EMPLEADO=1001&amp;N_PRESTAMO=P-2024-001&amp;CONCEPTO=PNOM&amp;F_INICIO=2024-03-01&amp;VALOR=5000000&amp;CALENDAR=C&amp;PLAZO=360&amp;AMORTIZACION=30&amp;I=18&amp;PER_I=30&amp;PER_GR_K=0&amp;MONTO_BASE=0&amp;MONTO_DEDUC=0">A link to this quote</a>
bad date|${example/2024-03-01/2024-02-30}|failed|–|<p id="error" class="error" role="alert">Error: column F_INICIO: "2024-02-30" is not a date that exists</p>
not a number|${example/VALOR=5000000/VALOR=5e6}|failed|–|column VALOR: "5e6" is not a number (write digits with an optional sign and decimal point, like 1500000 or -12.5)
large installment|$large|answered|$large_cuota|Cuota_before_floor</dt><dd>4.58399949999979e+18, before the floor: VlrIni x WFACT = 49999999999997796352 x 0.09167999, rounded = 4583999499999790080</dd>
warning|${example/CONCEPTO=PNOM/CONCEPTO=NOPE}|answered|252935|<p id="warning" class="warning">Warning: concept "NOPE" is not in CMP: its parameters took their defaults</p>
CASES
# The service stops as asked, and cleanly (a sanitizer's report fails it).
stop_service() {
  kill -TERM "$server"
  status=0
  wait "$server" || status=$?
  server=""
  [ "$status" = 0 ] || { cat "$work/serve.log" >&2; fail "veltro serve exited $status on SIGTERM"; }
}
stop_service

# With a token file, the page loads without the token, says in words that
# it needs one and asks for it; a wrong token typed into its field is
# refused in words and forgotten; the right one has the quote answered, and
# the address still holds the request's fields alone.
token="page-token-$RANDOM$RANDOM"
(umask 077 && printf '%s\n' "$token" >"$work/token")
start_service --token-file "$work/token"
open_page "$base/?$example" "$work/dom.html" "$out/page-token.png"
grep -q '<main id="page" data-state="locked">' "$work/dom.html" \
  || fail "with a token: the page is not locked: $(grep -o '<main[^>]*>' "$work/dom.html")"
grep -qF '<p id="error" class="error" role="alert">This service asks for an access token: type it and press Quote with this token.</p>' "$work/dom.html" \
  || fail "with a token: the page does not say that it needs one"
grep -qF '<form id="access" autocomplete="off">' "$work/dom.html" || fail "with a token: the page does not show its token field"
grep -qF '<input id="token" type="password" autocomplete="off"' "$work/dom.html" || fail "with a token: the field is not a password's"
typed=$(python3 "$source/tests/page/type_token.py" "$browser" "$(mktemp -d -p "$work")" "$base/?$example" "$token") \
  || fail "with a token: chromium could not be driven to type it"
want="locked: The service refused the access token: type the right one and press Quote with this token. kept: 0
answered 252935 clean"
[ "$typed" = "$want" ] || fail "with a wrong token, then the right one, typed into the page: $typed"
if grep -qF "$token" "$work/serve.log"; then fail "the token is in the service's log"; fi
stop_service
echo "screenshots: $out/page.png $out/page-error.png $out/page-token.png"
