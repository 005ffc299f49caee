#!/usr/bin/env python3
"""The export check itself: each way a library's face can be wrong fails it,
with the message that says how.

    check_exports_test.py --tool nm --lib-dir DIR --headers include/veltro

Each case runs check_exports.py on a real library of the build, against the
public headers or against a small folder of headers written for the case.
"""
import argparse
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_exports.py")

# name, library, macro, headers written for the case (None: the public ones),
# lines its error output must hold.
CASES = [
    ("a library held to another library's list", "dalvora", "VRT_API", None,
     ["exports dalvora_close, which it must not", "does not export vrt_stop"]),
    ("a name outside the prefix rule", "quenstil", "QUENSTIL_API",
     {"quenstil.h": "/* QUENSTIL_API in a comment is no declaration; */\n"
                    "QUENSTIL_API size_t VARCPTGEN(const char *name);\n"
                    "QUENSTIL_API size_t FNSQLFMT(const char *value);\n"
                    "QUENSTIL_API void pin_parameter(const char *name, const char *value);\n"},
     ["pin_parameter is declared with QUENSTIL_API but does not start with quenstil_",
      "exports quenstil_pin_parameter, which it must not"]),
    ("a declaration the check cannot read", "dalvora", "DALVORA_API",
     {"dalvora.h": "#define DALVORA_API\nDALVORA_API extern int dalvora_level;\n"},
     ["dalvora.h: cannot read the declaration 'DALVORA_API extern int dalvora_level'"]),
    ("headers that declare nothing with the macro", "veltro", "VELTRO_API", {"veltro.h": "void VELTRO(void);\n"},
     ["declare nothing with VELTRO_API"]),
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--tool", required=True)
    p.add_argument("--lib-dir", required=True)
    p.add_argument("--headers", required=True)
    a = p.parse_args()

    failed = 0
    for name, library, macro, headers, expected in CASES:
        with tempfile.TemporaryDirectory() as scratch:
            folder = a.headers
            if headers is not None:
                folder = scratch
                for file, text in headers.items():
                    with open(os.path.join(scratch, file), "w", encoding="utf-8") as f:
                        f.write(text)
            lib = os.path.join(a.lib_dir, "lib%s.so" % library)
            run = subprocess.run([sys.executable, CHECK, "--tool", a.tool, lib, "--declared-with", macro,
                                  "--headers", folder], capture_output=True, text=True)
        missing = [line for line in expected if line not in run.stderr]
        if run.returncode != 1 or missing:
            failed += 1
            print("FAIL %s: status %d, missing %s\n%s" % (name, run.returncode, missing, run.stderr))
        else:
            print("ok   %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
