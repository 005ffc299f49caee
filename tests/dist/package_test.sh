#!/usr/bin/env bash
# Builds the Debian packages of this build with CPack, checks them as
# Debian's tools check a package, looks inside them, installs them, uses
# what they installed, removes and purges them again.
#   package_test.sh BUILD_DIR SOURCE_DIR GENERATOR LIBDIR VERSION DATABASE
#                   INTERFACE_VERSION MAINTAINER [PACKAGE_DIR]
# With PACKAGE_DIR the packages made there already (by the README's recipe,
# tests/dist/release_recipe_test.sh) are taken instead of building them.
#
# HOW IT WORKS
# cpack works in a folder of this run's own, so that runs at the same time
# or one after the other never meet. There must be a package per library,
# named by its SONAME, the command's and the -dev one, and a -dbgsym
# package beside each that holds a program or a library. lintian --pedantic
# must find no error and no warning in any of them (where lintian is
# installed; with VELTRO_REQUIRE_PACKAGE=1 it must be). Each package must
# hold exactly the files listed below, and none has maintainer scripts. A
# library package carries a shlibs file that asks for at least
# INTERFACE_VERSION, a symbols file of its exports and ldconfig's trigger.
# The packages depend on each other as their files link each other,
# veltro-dev on exactly its version of each library package, and on what
# dpkg-shlibdeps found; the programs and libraries are stripped, their
# debug information in the -dbgsym packages under their build IDs.
#
# With VELTRO_REQUIRE_PACKAGE=1 (CI, as root) the packages are installed on
# the machine with apt-get, as the README installs them (it waits for
# dpkg's lock where another apt holds it), removed and purged, and dpkg -l
# checked after each: installed, then gone (a package without conffiles or
# postrm leaves nothing for a purge), then still gone; they are purged at
# the end whatever happened. The run refuses to start where a veltro
# package is installed already, so that it leaves the machine as it found
# it, and two runs take turns. Otherwise they are unpacked into a scratch
# root with dpkg -x. Either way the installed command then quotes the
# installed examples exactly as the build's own command does, and the C
# host example is built against the installed -dev package.
set -eEuo pipefail
# A check that fails says which.
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND" >&2' ERR
build=$1 src=$2 generator=$3 libdir=$4 version=$5 db=$6 interface=$7 maintainer=$8 made=${9:-}
major=${version%%.*}
machine=${VELTRO_REQUIRE_PACKAGE:-0}
export LC_ALL=C
work=$(mktemp -d "${TMPDIR:-/tmp}/veltro-package-XXXXXX")
libraries=(veltro dalvora quenstil veltrort)
packages=("${libraries[@]/#/lib}")
packages=("${packages[@]/%/$major}" veltro veltro-dev)
dbgsym=("${packages[@]/%/-dbgsym}")
unset 'dbgsym[-1]'  # veltro-dev holds no program and no library
installed=0
# apt_ COMMAND ARGS: apt-get without questions, its output kept unless it fails.
apt_() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=300 "$@" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; return 1; }
}
cleanup() {
  if ((installed)); then
    dpkg -P "${dbgsym[@]}" "${packages[@]}" >/dev/null || echo "FAIL: the packages could not be purged" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$made" ]; then
  echo "the packages of $made"
  pkgs=$made
else
  echo "building the packages"
  cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/cpack" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
  pkgs=$work/cpack
fi
deb() { echo "$pkgs/${1}_${version}_amd64.deb"; }
ddeb() { echo "$pkgs/${1}-dbgsym_${version}_amd64.ddeb"; }
# shellcheck disable=SC2010
diff -u <({ for p in "${packages[@]}"; do basename "$(deb "$p")"; done
           for p in "${dbgsym[@]}"; do basename "$(ddeb "${p%-dbgsym}")"; done; } | sort) \
        <(ls "$pkgs" | grep '\.d\?deb$')

echo "lintian"
if command -v lintian >/dev/null; then
  files=()
  for p in "${packages[@]}"; do files+=("$(deb "$p")"); done
  for p in "${dbgsym[@]}"; do files+=("$(ddeb "${p%-dbgsym}")"); done
  # Informational tags are shown and allowed (README "Install" says why
  # those that remain do); an error or a warning fails.
  lintian --pedantic --display-info --allow-root "${files[@]}" >"$work/lintian.txt" 2>&1 || true
  cat "$work/lintian.txt"
  if grep -q '^[EW]: ' "$work/lintian.txt"; then echo "FAIL: lintian found errors or warnings" >&2; exit 1; fi
  # lintian itself must have run through, not stopped on a package.
  if grep -qv '^[IPNX]: ' "$work/lintian.txt"; then echo "FAIL: lintian said more than tags" >&2; exit 1; fi
  if [ -n "$made" ]; then
    # The release build is hardened and stripped as Debian's are.
    if grep -E 'hardening-no-|binary-has-unneeded-section' "$work/lintian.txt"; then
      echo "FAIL: the release build lacks Debian's hardening or keeps what strip takes out" >&2
      exit 1
    fi
  fi
elif [ "$machine" = 1 ]; then
  echo "FAIL: lintian is not installed (Debian: lintian)" >&2
  exit 1
else
  echo "lintian is not installed: not checked"
fi

echo "what they hold"
contents() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }
lib=usr/$libdir
for name in "${libraries[@]}"; do
  diff -u <(printf '%s\n' "$lib/lib$name.so."{"$major","$version"} usr/share/doc/"lib$name$major"/{changelog.gz,copyright} | sort) \
    <(contents "$(deb "lib$name$major")")
done
diff -u <(printf '%s\n' usr/bin/veltro usr/share/bash-completion/completions/veltro \
  usr/share/doc/veltro/{changelog.gz,copyright} usr/share/doc/veltro/examples/{payroll.sql,requests.csv} \
  usr/share/doc/veltro/examples/c-host/{CMakeLists.txt,example-output.txt,main.c} usr/share/man/man1/veltro.1.gz | sort) \
  <(contents "$(deb veltro)")
diff -u <(printf '%s\n' usr/include/veltro/{dalvora,dalvora_host,dalvora_module,export,quenstil,records,runtime,veltro}.h \
  "$lib"/lib{dalvora,quenstil,veltro,veltrort}.so "$lib"/pkgconfig/veltro.pc \
  "$lib"/cmake/veltro/veltro{Config,ConfigVersion,Targets}.cmake "$lib"/cmake/veltro/veltroTargets-*.cmake \
  usr/share/doc/veltro-dev/{changelog.gz,copyright} | sort) \
  <(contents "$(deb veltro-dev)" | sed 's/veltroTargets-.*\.cmake$/veltroTargets-*.cmake/')

field() { dpkg-deb -f "$1" "$2"; }
# control FILE DEB: a control file of DEB, or nothing.
control() { dpkg-deb --ctrl-tarfile "$2" | tar -xO "./$1" 2>/dev/null || true; }
for p in "${packages[@]}"; do
  d=$(deb "$p")
  [ "$(field "$d" Package)" = "$p" ]
  [ "$(field "$d" Version)" = "$version" ]
  [ "$(field "$d" Source)" = veltro ]
  [ "$(field "$d" Maintainer)" = "$maintainer" ]
  [ "$(field "$d" Architecture)" = amd64 ]
  grep -q 'Apache License 2.0' <<<"$(field "$d" Description)"
  grep -q 'Apache-2.0' <<<"$(dpkg-deb --fsys-tarfile "$d" | tar -xO "./usr/share/doc/$p/copyright")"
  # The changelog's newest entry is this version's, by this Maintainer.
  log=$(dpkg-deb --fsys-tarfile "$d" | tar -xO "./usr/share/doc/$p/changelog.gz" | gzip -dc)
  [ "$(head -1 <<<"$log")" = "veltro ($version) unstable; urgency=medium" ]
  grep -q "^ -- $maintainer  " <<<"$log"
  # No maintainer script: ldconfig runs by trigger.
  scripts=$(dpkg-deb --ctrl-tarfile "$d" | tar -t | grep -E '/(pre|post)(inst|rm)$' || true)
  [ -z "$scripts" ] || { echo "FAIL: $p has maintainer scripts: $scripts" >&2; exit 1; }
done

echo "dependencies and shlibs"
for name in "${libraries[@]}"; do dpkg-deb -x "$(deb "lib$name$major")" "$work/look"; done
dpkg-deb -x "$(deb veltro)" "$work/look"
# depends P: P's Depends, one package a line with its version.
depends() { field "$(deb "$1")" Depends | sed 's/, /\n/g'; }
# ours P: what P needs of the packages of this build.
alternatives=$(IFS='|'; echo "${libraries[*]}")
ours() { depends "$1" | grep -E "^(lib($alternatives)$major|veltro)( |$)" || true; }
at_least() { printf "lib%s$major (>= $interface)\n" "$@"; }
diff -u <(at_least dalvora quenstil veltrort) <(ours "libveltro$major")
diff -u <(at_least veltrort) <(ours "libdalvora$major")
diff -u <(at_least veltrort) <(ours "libquenstil$major")
diff -u /dev/null <(ours "libveltrort$major")
# ... which is what each program and library links of them (the command's
# links are held to a list below).
linked() {
  readelf -d "$1" | sed -En "s/.*\(NEEDED\).*\[lib($alternatives)\.so\.$major\]/lib\1$major (>= $interface)/p" | sort
}
for name in "${libraries[@]}"; do
  diff -u <(linked "$work/look/$lib/lib$name.so.$version") <(ours "lib$name$major" | sort)
done
diff -u <(linked "$work/look/usr/bin/veltro") <(ours veltro | sort)
diff -u <(printf "lib%s$major (= $version)\n" "${libraries[@]}") <(depends veltro-dev)
# And what dpkg-shlibdeps found the programs and libraries need of the
# system; never one of ours at exactly a version.
echo "veltro depends on: $(field "$(deb veltro)" Depends)"
for need in libc6 libstdc++6 libcsv3 libutf8proc2; do
  grep -q "^$need (>= " <<<"$(depends veltro)" || { echo "FAIL: veltro does not depend on $need" >&2; exit 1; }
done
for need in libsqlite3-0 libpq5; do
  grep -q "^$need (>= " <<<"$(depends "libdalvora$major")" || { echo "FAIL: libdalvora$major does not depend on $need" >&2; exit 1; }
done
for p in "${packages[@]}"; do
  if depends "$p" | grep -E "^$p( |$)"; then echo "FAIL: $p depends on itself" >&2; exit 1; fi
done
if depends veltro | grep -i icu; then echo "FAIL: veltro still needs ICU" >&2; exit 1; fi
# A package linking a library must depend on its package at the version
# that brought the interface, so that any later 1.x serves.
for name in "${libraries[@]}"; do
  d=$(deb "lib$name$major")
  [ "$(control shlibs "$d")" = "lib$name $major lib$name$major (>= $interface)" ]
  [ "$(control triggers "$d")" = "activate-noawait ldconfig" ]
done
for p in veltro veltro-dev; do
  [ -z "$(control shlibs "$(deb "$p")")" ] && [ -z "$(control triggers "$(deb "$p")")" ]
done

echo "the SONAMEs"
for name in "${libraries[@]}"; do
  so=$work/look/$lib/lib$name.so
  [ "$(readlink "$so.$major")" = "lib$name.so.$version" ]
  [ "$(readelf -d "$so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')" = "lib$name.so.$major" ]
done
# The command uses the utility library only through the module: a linker
# that drops what is not used leaves it out, another keeps it.
[ "$(readelf -d "$work/look/usr/bin/veltro" | sed -n 's/.*(NEEDED).*\[\(lib\(veltro\|dalvora\|veltrort\)\..*\)\]/\1/p' | sort |
  tr '\n' ' ')" = "libdalvora.so.$major libveltro.so.$major libveltrort.so.$major " ]
# Each library's symbols file is the source's and lists exactly the
# functions the library exports.
for name in "${libraries[@]}"; do
  d=$(deb "lib$name$major")
  diff -u "$src/cmake/symbols/lib$name.symbols" <(control symbols "$d")
  diff -u <(sed -n 's/^ \([^@]*\)@Base .*/\1/p' "$src/cmake/symbols/lib$name.symbols" | sort) \
    <(nm -D --defined-only "$work/look/$lib/lib$name.so.$version" | awk '{ print $3 }' | sort)
done
# The examples are the source's.
for f in payroll.sql requests.csv c-host/main.c c-host/CMakeLists.txt; do
  cmp "$src/examples/$f" "$work/look/usr/share/doc/veltro/examples/$f"
done

echo "debug symbols"
# Each program and library is stripped, and its -dbgsym package holds its
# debug information under its build ID.
for p in "${dbgsym[@]}"; do
  dpkg-deb -x "$(ddeb "${p%-dbgsym}")" "$work/debug"
  [ "$(field "$(ddeb "${p%-dbgsym}")" Depends)" = "${p%-dbgsym} (= $version)" ]
done
for elf in "$work/look/usr/bin/veltro" "$work/look/$lib"/lib*.so."$version"; do
  # (grep reads the whole listing: a pipe closed early would fail readelf)
  if grep -qE ' \.(debug_info|symtab|comment) ' <<<"$(readelf -S "$elf")"; then echo "FAIL: $elf is not stripped" >&2; exit 1; fi
  id=$(readelf -n "$elf" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  debug=$work/debug/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -f "$debug" ] || { echo "FAIL: no debug information for $elf" >&2; exit 1; }
  grep -q ' \.debug_info ' <<<"$(readelf -S "$debug" 2>/dev/null)" || { echo "FAIL: $debug holds no .debug_info" >&2; exit 1; }
done

# listed: what dpkg -l says of the packages, one "STATE NAME" a line.
listed() { dpkg -l "${packages[@]}" "${dbgsym[@]}" 2>/dev/null | awk '/^[a-z][a-z] / { print $1, $2 }' || true; }
on_machine() { [ -n "$(listed)" ]; }
if [ "$machine" = 1 ]; then
  echo "installing them on the machine"
  [ "$(id -u)" -eq 0 ] || { echo "FAIL: installing on the machine needs root" >&2; exit 1; }
  # One run at a time installs (the lock is on dpkg's folder, so that no
  # lock file is left behind; dpkg's own locks are others); a package there
  # before this run is not ours to replace.
  exec 9</var/lib/dpkg
  flock 9
  if on_machine; then
    echo "FAIL: veltro's packages are on this machine already; not touching them: $(listed)" >&2
    exit 1
  fi
  installed=1
  all=()
  for p in "${packages[@]}"; do all+=("$(deb "$p")"); done
  for p in "${dbgsym[@]}"; do all+=("$(ddeb "${p%-dbgsym}")"); done
  apt_ install "${all[@]}"
  diff -u <(printf 'ii %s\n' "${packages[@]}" "${dbgsym[@]}" | sort -k2) <(listed | sort -k2)
  # ldconfig ran by its trigger.
  grep -q "libveltro.so.$major " <<<"$(ldconfig -p)"
  root=
else
  echo "unpacking them into a scratch root"
  root=$work/root
  for p in "${packages[@]}"; do dpkg-deb -x "$(deb "$p")" "$root"; done
  # The command finds the libraries beside it by its RUNPATH.
  unset LD_LIBRARY_PATH
fi
veltro=$root/usr/bin/veltro

echo "the installed command"
[ "$("$veltro" --version)" = "veltro $version" ]
mkdir "$work/example"
"$veltro" init "$work/example/payroll.db"
sqlite3 "$work/example/payroll.db" <"$root/usr/share/doc/veltro/examples/payroll.sql"
# The example's requests, quoted by the installed command and by the build's.
quote() {
  local status=0
  "$1" quote --quiet --db "$work/example/payroll.db" --jobs 2 "$root/usr/share/doc/veltro/examples/requests.csv" >"$2" || status=$?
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

# gone: every file of the packages is gone from the machine.
gone() {
  local f
  while read -r f; do
    if [ -e "/$f" ] || [ -L "/$f" ]; then echo "FAIL: /$f is left behind" >&2; exit 1; fi
  done < <(for p in "${packages[@]}"; do contents "$(deb "$p")"; done
           for p in "${dbgsym[@]}"; do contents "$(ddeb "${p%-dbgsym}")"; done)
}
if ((installed)); then
  echo "removing them"
  apt_ remove "${dbgsym[@]}" "${packages[@]}"
  # Without conffiles or a postrm nothing is kept for a purge: no "rc".
  diff -u /dev/null <(listed)
  gone
  if grep -q "libveltro.so.$major " <<<"$(ldconfig -p)"; then echo "FAIL: ldconfig still knows libveltro" >&2; exit 1; fi
  echo "purging them"
  # apt knows them no more (dpkg forgot them at the remove): dpkg purges.
  dpkg -P "${dbgsym[@]}" "${packages[@]}" >/dev/null 2>&1
  installed=0
  diff -u /dev/null <(listed)
  for p in "${packages[@]}" "${dbgsym[@]}"; do
    [ ! -e "/var/lib/dpkg/info/$p.list" ] || { echo "FAIL: dpkg keeps $p's file list" >&2; exit 1; }
  done
  gone
fi
echo "the packages passed"
