#!/usr/bin/env python3
"""Checks what a shared library exports, and for a DLL what it imports.

    check_exports.py --tool nm LIB.so --declared-with DALVORA_API --headers include/veltro
    check_exports.py --tool objdump LIB.dll --declared-with VELTRO_API --headers include/veltro --imports dalvora.dll
    check_exports.py --tool nm LIB.so  --exactly VELTRO
    check_exports.py --tool objdump LIB.dll --prefix vrt_ --allowed-imports kernel32.dll msvcrt.dll

--tool names nm (an ELF library: `nm -D --defined-only`) or objdump (a PE
DLL: `objdump -p`, its export and import tables). --declared-with names the
library's export macro of veltro/export.h: the library must export exactly the
functions the public headers in --headers declare with it, and each of those
names must keep the prefix rule that export.h states. --exactly lists the
only names allowed, each of which must be there; --prefix allows any name that
starts with one of the prefixes given. --imports lists DLLs that must be
imported, --allowed-imports the others that may be. A decorated name such as
_VELTRO or VELTRO@0 is not the name asked for and fails.
"""
import argparse
import glob
import os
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


def declared_with(macro, header_dir):
    """The functions the headers declare with the macro, and what is wrong.

    Comments and preprocessor lines (export.h defines the macros) are left
    out; every other use of the macro must start a function declaration that
    this reading understands, so that no export is missed unseen.
    """
    names, problems = set(), []
    headers = sorted(glob.glob(os.path.join(header_dir, "*.h")))
    if not headers:
        problems.append("no headers in %s" % header_dir)
    for path in headers:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)
        for declaration in text.split(";"):
            if not re.search(r"\b%s\b" % macro, declaration):
                continue
            m = re.search(r"\b%s\b\s+[^;{}()]*?\b([A-Za-z_]\w*)\s*\(" % macro, declaration)
            if not m:
                problems.append("%s: cannot read the declaration %r" % (os.path.basename(path),
                                                                         " ".join(declaration.split())))
                continue
            names.add(m.group(1))
    if not names and not problems:
        problems.append("the headers in %s declare nothing with %s" % (header_dir, macro))
    # The prefix rule of export.h: a library's names start with its macro's
    # stem in lower case, but for the routines named in capitals.
    prefix = macro[: -len("_API")].lower() + "_"
    for name in sorted(names):
        if not name.startswith(prefix) and name != name.upper():
            problems.append("%s is declared with %s but does not start with %s" % (name, macro, prefix))
    return names, problems


def main():
    p = argparse.ArgumentParser()
    p.add_argument("library")
    p.add_argument("--tool", required=True, help="path of nm (ELF) or objdump (PE)")
    expected = p.add_mutually_exclusive_group()
    expected.add_argument("--declared-with", metavar="MACRO")
    expected.add_argument("--exactly", nargs="*", default=None)
    p.add_argument("--headers", help="the folder of the public headers")
    p.add_argument("--prefix", nargs="*", default=None)
    p.add_argument("--imports", nargs="*", default=[])
    p.add_argument("--allowed-imports", nargs="*", default=None)
    a = p.parse_args()
    if a.declared_with and not a.headers:
        p.error("--declared-with needs --headers")

    if "objdump" in a.tool:
        exports, imports = pe_tables(a.tool, a.library)
    else:
        exports, imports = elf_exports(a.tool, a.library)

    problems = []
    exactly = None if a.exactly is None else set(a.exactly)
    if a.declared_with:
        exactly, header_problems = declared_with(a.declared_with, a.headers)
        problems += header_problems
    if exactly is not None:
        for name in sorted(exports - exactly):
            problems.append("exports %s, which it must not" % name)
        for name in sorted(exactly - exports):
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
