#!/usr/bin/env python3
"""Checks what a shared library exports, and for a DLL what it imports.

    check_exports.py --tool nm LIB.so  --exactly VELTRO
    check_exports.py --tool objdump LIB.dll --exactly VELTRO --imports dalvora.dll
    check_exports.py --tool nm LIB.so  --prefix dalvora_
    check_exports.py --tool objdump LIB.dll --prefix vrt_ --allowed-imports kernel32.dll msvcrt.dll

--tool names nm (an ELF library: `nm -D --defined-only`) or objdump (a PE
DLL: `objdump -p`, its export and import tables). --exactly lists the only
names allowed, each of which must be there; --prefix allows any name that
starts with one of the prefixes given. --imports lists DLLs that must be
imported, --allowed-imports the others that may be. A decorated name such as _VELTRO or
VELTRO@0 is not the name asked for and fails.
"""
import argparse
import re
import subprocess
import sys


def elf_exports(tool, path):
    out = subprocess.run([tool, "-D", "--defined-only", path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        # "address type name"; the linker's own version nodes are type A.
        if len(parts) == 3 and parts[1] != "A":
            names.add(parts[2].split("@")[0])
    return names, set()


def pe_tables(tool, path):
    out = subprocess.run([tool, "-p", path], check=True, capture_output=True, text=True).stdout
    exports, imports, in_names = set(), set(), False
    for line in out.splitlines():
        if "[Ordinal/Name Pointer] Table" in line:
            in_names = True
            continue
        if in_names:
            m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s*$", line)
            if m:
                exports.add(m.group(1))
                continue
            in_names = False
        m = re.match(r"\s*DLL Name:\s*(\S+)", line)
        if m:
            imports.add(m.group(1).lower())
    return exports, imports


def main():
    p = argparse.ArgumentParser()
    p.add_argument("library")
    p.add_argument("--tool", required=True, help="path of nm (ELF) or objdump (PE)")
    p.add_argument("--exactly", nargs="*", default=None)
    p.add_argument("--prefix", nargs="*", default=None)
    p.add_argument("--imports", nargs="*", default=[])
    p.add_argument("--allowed-imports", nargs="*", default=None)
    a = p.parse_args()

    if "objdump" in a.tool:
        exports, imports = pe_tables(a.tool, a.library)
    else:
        exports, imports = elf_exports(a.tool, a.library)

    problems = []
    if a.exactly is not None:
        for name in sorted(exports - set(a.exactly)):
            problems.append("exports %s, which it must not" % name)
        for name in sorted(set(a.exactly) - exports):
            problems.append("does not export %s" % name)
    if a.prefix is not None:
        for name in sorted(exports):
            if not name.startswith(tuple(a.prefix)):
                problems.append("exports %s, outside %s" % (name, " ".join(a.prefix)))
        if not exports:
            problems.append("exports nothing")
    for dll in a.imports:
        if dll.lower() not in imports:
            problems.append("does not import %s (imports: %s)" % (dll, " ".join(sorted(imports))))

    if a.allowed_imports is not None:
        allowed = set(d.lower() for d in a.allowed_imports + a.imports)
        for dll in sorted(imports - allowed):
            problems.append("imports %s, which it must not need" % dll)

    print("%s exports: %s" % (a.library, " ".join(sorted(exports))))
    if imports:
        print("%s imports: %s" % (a.library, " ".join(sorted(imports))))
    for problem in problems:
        print("%s %s" % (a.library, problem), file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
