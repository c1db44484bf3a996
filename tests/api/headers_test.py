"""Each public header compiles on its own, under the strictest warnings a user may build with.

A user includes the installed headers with -I (pkg-config with a prefix), so their warnings are
the user's: every header under include/skylark, alone in a translation unit, must compile under
COMPILER with the flags below and -Werror. Exit 77 (skipped) when COMPILER is not installed.
  headers_test.py COMPILER INCLUDE_DIR
"""
import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile

FLAGS = ["-std=c++20", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion",
         "-Wsign-conversion", "-Werror", "-fsyntax-only"]


def headers(include_dir):
    top = os.path.join(include_dir, "skylark")
    for d, _, files in sorted(os.walk(top)):
        for f in sorted(files):
            if f.endswith(".h"):
                yield os.path.relpath(os.path.join(d, f), include_dir)


def compile_alone(compiler, include_dir, header, scratch):
    unit = os.path.join(scratch, header.replace("/", "_") + ".cpp")
    with open(unit, "w") as f:
        f.write(f"#include <{header}>\n")
    r = subprocess.run([compiler, *FLAGS, "-I", include_dir, unit], capture_output=True,
                       text=True, timeout=120)
    return header, r.returncode, r.stderr


def main():
    compiler, include_dir = sys.argv[1], sys.argv[2]
    if shutil.which(compiler) is None:
        print(f"SKIPPED: {compiler} is not installed (scripts/install-deps test installs it)")
        return 77
    found = list(headers(include_dir))
    if not found:
        print(f"no headers under {include_dir}/skylark")
        return 1
    failed = []
    with tempfile.TemporaryDirectory() as scratch, \
            concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for header, rc, err in pool.map(lambda h: compile_alone(compiler, include_dir, h, scratch),
                                        found):
            if rc != 0:
                failed.append(header)
                print(f"--- {header} under {compiler} {' '.join(FLAGS)}\n{err}")
    print(f"{len(found) - len(failed)} of {len(found)} headers compile alone under {compiler}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
