"""The shared libraries export the public API and nothing else.

Lists the dynamic symbols that each library defines (nm -D) and fails on any that is internal:
one outside namespace skylark (the standard library's template code included), one in a
namespace of the library's own insides (sys, detail, an anonymous one, package), one of a type
that only a private header defines (the lexer, the parser, the receive slots, the endpoint,
...), and one whose name no installed header marks SKYLARK_API. Every name that the headers
mark must be exported, so that a mark without a definition is found too, and a marked class
with virtual functions must export its type information and virtual table. The package
exports its C entry points and its resource table alone.
  exports_test.py SOURCE_DIR --library FILE... --package FILE
"""
import argparse
import glob
import os
import re
import subprocess
import sys

# C names that a library exports beside the C++ API: the one by which programs keep the
# component's library linked (MulticastSocket/KeepLinked.cpp).
C_NAMES = {"skylark_multicast_unit"}
PACKAGE_NAMES = {"Initialize", "Finalize", "GetPackageInfoTable", "Register", "SkylarkResources"}
ANONYMOUS = "{anonymous}"
INTERNAL_NAMESPACES = {"sys", "detail", ANONYMOUS, "package", "test"}
PREFIXES = ("typeinfo name for ", "typeinfo for ", "vtable for ", "VTT for ")

CLASS = re.compile(r"\b(?:class|struct)\s+(?:__attribute__\(\(.*?\)\)\s+|SKYLARK_API\s+)?"
                   r"((?:\w+::)*\w+)\s*(?:final\s*)?[{:]")
MARKED_CLASS = re.compile(r"\b(?:class|struct)\s+SKYLARK_API\s+(\w+)")
MARKED_POLYMORPHIC = re.compile(r"\bclass\s+SKYLARK_API\s+(\w+)[^{]*\{(?:(?!\n\};).)*?"
                                r"\b(?:virtual|override)\b", re.S)
MARKED_FUNCTION = re.compile(r"\bSKYLARK_API\s+(?!class|struct)[^;{()]*?\b(\w+)\s*\(")


def text_of(paths):
    for p in paths:
        with open(p) as f:
            # Comments name types freely, and the macro's own definition marks nothing: only code
            # counts.
            yield p, re.sub(r"//[^\n]*|#define[^\n]*", "", f.read())


def defined_types(paths):
    return {m.group(1).split("::")[-1] for _, t in text_of(paths) for m in CLASS.finditer(t)}


def dynamic_symbols(path):
    r = subprocess.run(["nm", "-D", "--defined-only", "-C", path], capture_output=True, text=True,
                       check=True)
    return sorted({line.split(" ", 2)[2] for line in r.stdout.splitlines() if line.count(" ") >= 2})


def scopes(symbol):
    """The parts of a demangled symbol's qualified name: 'skylark::TFoo::Bar(int) const' gives
    ['skylark', 'TFoo', 'Bar']; template arguments and parameter lists are left out."""
    for p in PREFIXES:
        if symbol.startswith(p):
            symbol = symbol[len(p):]
    symbol = symbol.replace("(anonymous namespace)", ANONYMOUS)
    parts, current, depth = [], "", 0
    i = 0
    while i < len(symbol):
        c = symbol[i]
        if c == "(" and depth == 0:
            break
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
        elif depth == 0 and symbol.startswith("::", i):
            parts.append(current)
            current = ""
            i += 2
            continue
        elif depth == 0:
            current += c
        i += 1
    parts.append(current)
    return [re.sub(r"\[abi:\w+\]", "", p).strip() for p in parts]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("source")
    ap.add_argument("--library", nargs="+", required=True)
    ap.add_argument("--package", required=True)
    a = ap.parse_args()

    public = glob.glob(os.path.join(a.source, "include", "skylark", "**", "*.h"), recursive=True)
    private = [p for d in ("framework", "MulticastSocket", "platform", "package")
               for p in glob.glob(os.path.join(a.source, d, "**", "*.h"), recursive=True)]
    internal_types = defined_types(private) - defined_types(public)
    marked_classes = {m.group(1) for _, t in text_of(public) for m in MARKED_CLASS.finditer(t)}
    marked_functions = {m.group(1) for _, t in text_of(public) for m in MARKED_FUNCTION.finditer(t)}
    marked = marked_classes | marked_functions

    # Classes with virtual functions: their type information and virtual table must leave the
    # library too, or a user's subclass or catch would not link or not match.
    polymorphic = {m.group(1) for _, t in text_of(public) for m in MARKED_POLYMORPHIC.finditer(t)}

    faults, exported, symbols = [], set(), set()
    for library in a.library:
        name = os.path.basename(library)
        for symbol in dynamic_symbols(library):
            symbols.add(symbol)
            if symbol in C_NAMES:
                continue
            parts = scopes(symbol)
            why = None
            if parts[0] != "skylark" or len(parts) < 2:
                why = "outside namespace skylark"
            elif set(parts) & INTERNAL_NAMESPACES:
                why = "in a namespace of the library's insides"
            elif set(parts[1:]) & internal_types:
                why = f"of a type that only a private header defines ({', '.join(sorted(set(parts[1:]) & internal_types))})"
            elif parts[1] not in marked:
                why = f"{parts[1]} is marked SKYLARK_API in no installed header"
            if why:
                faults.append(f"{name}: {symbol}: {why}")
            else:
                exported.add(parts[1])
    for name in sorted(marked - exported):
        faults.append(f"{name} is marked SKYLARK_API but no library exports it")
    for name in sorted(polymorphic):
        for what in ("typeinfo for", "vtable for"):
            if f"{what} skylark::{name}" not in symbols:
                faults.append(f"{name} has virtual functions but no library exports its {what[:-4]}")

    package = set(dynamic_symbols(a.package))
    for symbol in sorted(package ^ PACKAGE_NAMES):
        faults.append(f"{os.path.basename(a.package)}: {symbol}: " +
                      ("exported by a package, which exports its entry points alone"
                       if symbol in package else "not exported"))

    for f in faults:
        print(f)
    print(f"{len(exported)} marked names exported by {len(a.library)} libraries, "
          f"{len(polymorphic)} with virtual functions; {len(internal_types)} private types "
          f"checked; {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
