#!/usr/bin/env bash
# The DLLs on a PostgreSQL server, under wine: a throwaway cluster of this
# test's own listens on 127.0.0.1 at a free port (wine's sockets reach no
# Unix socket), wanting a SCRAM password. A Windows program makes the
# tables through dalvora.dll, psql fills them from examples/payroll.sql, and
# then the hosts quote on the server: the Windows test host runs the table
# of cases the Linux host test runs (tests/abi/cases.txt), whose rows psql
# adds; the C host must print what it prints on the example SQLite database; the plug-in host loads, quotes on a URI
# target, closes and unloads 20 times, and again on a keyword target, the
# password in neither (it comes from the password file PGPASSFILE names);
# a wrong password fails the open with the server's words.
#   postgres_test.sh WINE SOURCE_DIR BIN_DIR
# BIN_DIR holds the DLLs, veltro_example_db.exe, veltro_win_host.exe,
# veltro_c_host.exe and veltro_plugin_host.exe. Skipped (77) when no server is installed.
set -eEuo pipefail
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
wine=$1 src=$2 bin=$3
export LC_ALL=C.UTF-8
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}winedbg.exe=d"

bindir=""
for d in /usr/lib/postgresql/15/bin /usr/lib/postgresql/*/bin; do
  if [ -x "$d/initdb" ]; then bindir=$d; break; fi
done
[ -n "$bindir" ] && command -v psql >/dev/null || { echo "skipped: no PostgreSQL server installed"; exit 77; }

# The server refuses to run as root: as root the cluster is a system user's.
as_owner=()
if [ "$(id -u)" -eq 0 ]; then
  id -u veltro-pg >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin veltro-pg
  as_owner=(runuser -u veltro-pg --)
fi
root=$(mktemp -d "${TMPDIR:-/tmp}/veltro-win-pg-XXXXXX")
started=0
cleanup() {
  ((started)) && "${as_owner[@]}" "$bindir/pg_ctl" -D "$root/data" -m immediate -w stop >/dev/null 2>&1
  rm -rf "$root"
}
trap cleanup EXIT
mkdir -p "$root/data" "$root/sock" "$root/log" "$root/work"
chmod 755 "$root"
chmod 700 "$root/data"
password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
printf '%s\n' "$password" >"$root/pwfile"
((${#as_owner[@]})) && chown veltro-pg "$root/data" "$root/sock" "$root/log" "$root/pwfile"
"${as_owner[@]}" "$bindir/initdb" -D "$root/data" -U veltro --pwfile="$root/pwfile" --auth=scram-sha-256 \
  -E UTF8 --locale=C.UTF-8 --no-sync >"$root/initdb.log" 2>&1 || { cat "$root/initdb.log"; exit 1; }
rm -f "$root/pwfile"

# A free port, taken by the server the moment after; another server that
# takes it first makes the start fail, and the start is tried again.
for attempt in 1 2 3; do
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  if "${as_owner[@]}" "$bindir/pg_ctl" -D "$root/data" -l "$root/log/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$root/sock -c fsync=off" \
    start >/dev/null; then
    started=1
    break
  fi
done
((started)) || { cat "$root/log/server.log"; exit 1; }

# The password file, under its Windows name for the Windows programs.
printf '127.0.0.1:%s:*:veltro:%s\n' "$port" "$password" >"$root/work/pgpass"
chmod 600 "$root/work/pgpass"
winpath() { printf 'Z:%s' "${1//\//\\}"; }
export PGPASSFILE
PGPASSFILE=$(winpath "$root/work/pgpass")
uri="postgresql://veltro@127.0.0.1:$port/postgres"
keywords="host=127.0.0.1 port=$port dbname=postgres user=veltro"

cd "$root/work"
timeout 60 "$wine" "$bin/veltro_example_db.exe" "$uri"
PGPASSFILE=$root/work/pgpass psql -XqAt -v ON_ERROR_STOP=1 "$uri" -f "$src/examples/payroll.sql" >/dev/null

echo "the table of cases on the server"
python3 - "$src/tests/abi/cases.txt" >cases.sql <<'PY'
import sys
def lit(v):
    return "'" + v.replace("'", "''") + "'"
for line in open(sys.argv[1], encoding="utf-8"):
    f = line.rstrip("\r\n").split("|")
    if f[0] == "concept":
        print(f"INSERT INTO CMP(CONCEPTO, CPTO_I) VALUES({lit(f[1])}, {lit(f[2])});")
    elif f[0] == "payment":
        print(f"INSERT INTO LIB(EMPLEADO, N_PRESTAMO, FECHA, VALOR, MARCA) "
              f"VALUES({lit(f[1])}, {lit(f[2])}, {lit(f[3])}, {float(f[4])}, {lit(f[5])});")
PY
PGPASSFILE=$root/work/pgpass psql -XqAt -v ON_ERROR_STOP=1 "$uri" -f cases.sql >/dev/null
timeout 240 "$wine" "$bin/veltro_win_host.exe" "$(winpath "$src/tests/abi/cases.txt")" . "$uri" | tr -d '\r' >win_host.out ||
  { cat win_host.out; exit 1; }
grep -qx "all passed" win_host.out || { cat win_host.out; exit 1; }
echo "$(grep -c '^ok ' win_host.out) steps of the test host passed"

echo "the C host on the server"
timeout 120 "$wine" "$bin/veltro_c_host.exe" "$uri" | tr -d '\r' >c_host.out
diff -u "$src/examples/c-host/example-output.txt" c_host.out

echo "the plug-in host on the server: a URI, then keywords"
for target in "$uri" "$keywords"; do
  rounds=20
  [ "$target" = "$uri" ] || rounds=3
  timeout 240 "$wine" "$bin/veltro_plugin_host.exe" "$(winpath "$bin")" "$target" "$(winpath "$root/work/trace.txt")" \
    "$rounds" | tr -d '\r' >plugin.out
  [ "$(cat plugin.out)" = "$rounds rounds loaded, quoted and unloaded: MSP:Cuota 252935, traced 249405" ] ||
    { cat plugin.out; exit 1; }
done

echo "a wrong password, in the server's words"
printf '127.0.0.1:%s:*:veltro:not-the-password\n' "$port" >"$root/work/pgpass"
status=0
timeout 60 "$wine" "$bin/veltro_plugin_host.exe" "$(winpath "$bin")" "$uri" "$(winpath "$root/work/trace.txt")" 1 \
  >/dev/null 2>err || status=$?
[ "$status" = 1 ]
grep -qF 'password authentication failed for user "veltro"' err || { cat err; exit 1; }
echo "PostgreSQL through the DLLs passed"
