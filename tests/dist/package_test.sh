#!/usr/bin/env bash
# Builds the two Debian packages of this build with CPack, looks inside them,
# installs them, uses what they installed and removes them again.
#   package_test.sh BUILD_DIR SOURCE_DIR GENERATOR LIBDIR VERSION DATABASE
#
# HOW IT WORKS
# cpack works in a folder of this run's own, so that runs at the same time
# or one after the other never meet. The packages must be named by the
# project's version, hold exactly the files listed below (each in the right
# package), depend on what dpkg-shlibdeps found and, for veltro-dev, on
# exactly its version of veltro; the libraries' SONAMEs carry the major
# version, and the command needs those names.
#
# With VELTRO_REQUIRE_PACKAGE=1 (CI, as root) the packages are installed on
# the machine with dpkg -i and purged at the end, whatever happened; the run
# refuses to start where a veltro package is installed already, so that it
# leaves the machine as it found it, and two runs take turns. Otherwise they
# are unpacked into a scratch root with dpkg -x. Either way the installed
# command then quotes the examples exactly as the build's own command does,
# and the C host example is built against the installed -dev package.
set -eEuo pipefail
# A check that fails says which.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1 src=$2 generator=$3 libdir=$4 version=$5 db=$6
major=${version%%.*}
machine=${VELTRO_REQUIRE_PACKAGE:-0}
export LC_ALL=C
work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-package-XXXXXX")
installed=0
cleanup() {
  if ((installed)); then
    dpkg -P veltro-dev veltro >/dev/null || echo "FAIL: the packages could not be purged" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "building the packages"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
runtime=$work/cpack/veltro_${version}_amd64.deb
dev=$work/cpack/veltro-dev_${version}_amd64.deb
# shellcheck disable=SC2012
[ "$(ls "$work/cpack" | grep '\.deb$' | tr '\n' ' ')" = "veltro-dev_${version}_amd64.deb veltro_${version}_amd64.deb " ] || {
  echo "FAIL: cpack made $(ls "$work/cpack")" >&2
  exit 1
}

echo "what they hold"
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }
lib=usr/$libdir
diff -u <(printf '%s\n' usr/bin/veltro \
  "$lib"/lib{dalvora,quenstil,veltro,veltrort}.so.{"$major","$version"} \
  usr/share/bash-completion/completions/veltro usr/share/doc/veltro/copyright usr/share/man/man1/veltro.1.gz | sort) \
  <(contents "$runtime")
diff -u <(printf '%s\n' usr/include/veltro/{dalvora,export,quenstil,records,runtime,veltro}.h \
  "$lib"/lib{dalvora,quenstil,veltro,veltrort}.so "$lib"/pkgconfig/veltro.pc \
  "$lib"/cmake/veltro/veltro{Config,ConfigVersion,Targets}.cmake "$lib"/cmake/veltro/veltroTargets-*.cmake \
  usr/share/doc/veltro-dev/copyright | sort) \
  <(contents "$dev" | sed 's/veltroTargets-.*\.cmake$/veltroTargets-*.cmake/')

field() { dpkg-deb -f "$1" "$2"; }
# on_machine PACKAGE: true when dpkg knows anything of PACKAGE (installed, or
# removed but not purged).
on_machine() {
  local status
  status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
  [ -n "$status" ] && [[ $status != *not-installed ]]
}
for deb in "$runtime" "$dev"; do
  [ "$(field "$deb" Version)" = "$version" ]
  [ "$(field "$deb" Maintainer)" = "veltro developers" ]
  [ "$(field "$deb" Architecture)" = amd64 ]
  grep -q 'Apache License 2.0' <<<"$(field "$deb" Description)"
done
[ "$(field "$dev" Depends)" = "veltro (= $version)" ]
# What dpkg-shlibdeps found the programs need; none of it is ours.
depends=$(field "$runtime" Depends)
echo "veltro depends on: $depends"
needs=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for need in libc6 libstdc++6 libsqlite3-0 libcsv3; do
  grep -qxF "$need" <<<"$needs" || { echo "FAIL: veltro does not depend on $need" >&2; exit 1; }
done
if grep -q veltro <<<"$needs"; then echo "FAIL: veltro depends on itself" >&2; exit 1; fi
grep -q 'Apache-2.0' <(dpkg-deb --fsys-tarfile "$runtime" | tar -xO ./usr/share/doc/veltro/copyright)

echo "the SONAMEs"
dpkg-deb -x "$runtime" "$work/look"
for name in dalvora quenstil veltro veltrort; do
  so=$work/look/$lib/lib$name.so
  [ "$(readlink "$so.$major")" = "lib$name.so.$version" ]
  [ "$(readelf -d "$so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = "lib$name.so.$major" ]
done
[ "$(readelf -d "$work/look/usr/bin/veltro" | sed -n 's/.*(NEEDED).*\[\(lib\(veltro\|dalvora\|quenstil\|veltrort\)\..*\)\]/\1/p' | sort |
  tr '\n' ' ')" = "libdalvora.so.$major libquenstil.so.$major libveltro.so.$major libveltrort.so.$major " ]

if [ "$machine" = 1 ]; then
  echo "installing them on the machine"
  [ "$(id -u)" -eq 0 ] || { echo "FAIL: installing on the machine needs root" >&2; exit 1; }
  # One run at a time installs (the lock is on dpkg's folder, so that no
  # lock file is left behind; dpkg's own locks are others); a package there
  # before this run is not ours to replace.
  exec 9</var/lib/dpkg
  flock 9
  for p in veltro veltro-dev; do
    if on_machine "$p"; then
      echo "FAIL: $p is on this machine already; not touching it" >&2
      exit 1
    fi
  done
  installed=1
  dpkg -i "$runtime" "$dev" >/dev/null
  root=
  grep -q "libveltro.so.$major " <<<"$(ldconfig -p)"
else
  echo "unpacking them into a scratch root"
  root=$work/root
  dpkg-deb -x "$runtime" "$root"
  dpkg-deb -x "$dev" "$root"
  # The command finds the libraries beside it by its RUNPATH.
  unset LD_LIBRARY_PATH
fi
veltro=$root/usr/bin/veltro

echo "the installed command"
[ "$("$veltro" --version)" = "veltro $version" ]
mkdir "$work/example"
"$veltro" init "$work/example/payroll.db"
sqlite3 "$work/example/payroll.db" <"$src/examples/payroll.sql"
# The example's requests, quoted by the installed command and by the build's.
quote() {
  local status=0
  "$1" quote --quiet --db "$work/example/payroll.db" --jobs 2 "$src/examples/requests.csv" >"$2" || status=$?
  echo "$status" >>"$2"
}
quote "$veltro" "$work/example/installed.csv"
quote "$build/bin/veltro" "$work/example/built.csv"
cmp "$work/example/installed.csv" "$work/example/built.csv"
[ "$(wc -l <"$work/example/installed.csv")" -gt 2 ]

echo "the -dev package"
# Its pkg-config file and CMake package give the project's version too.
[ "$(PKG_CONFIG_PATH=$root/$lib/pkgconfig pkg-config --modversion veltro)" = "$version" ]
grep -qxF "set(PACKAGE_VERSION \"$version\")" "$root/$lib/cmake/veltro/veltroConfigVersion.cmake"
"$src/tests/abi/c_host_consumers.sh" "$root/usr" "$libdir" "$src" "$generator" "$db" "$work"

if ((installed)); then
  echo "removing them"
  dpkg -P veltro-dev veltro >/dev/null
  installed=0
  for p in veltro veltro-dev; do
    if on_machine "$p"; then
      echo "FAIL: $p is still on the machine" >&2
      exit 1
    fi
  done
  while read -r f; do
    [ ! -e "/$f" ] && [ ! -L "/$f" ] || { echo "FAIL: /$f is left behind" >&2; exit 1; }
  done < <(contents "$runtime"; contents "$dev")
  if grep -q "libveltro.so.$major " <<<"$(ldconfig -p)"; then echo "FAIL: ldconfig still knows libveltro" >&2; exit 1; fi
fi
echo "the packages passed"
