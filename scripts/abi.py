#!/usr/bin/env python3
"""The library's binary interface against the description of the released one.

  abi.py dump LIBRARY HEADER_DIR OUTPUT      writes LIBRARY's ABI description
  abi.py check BASELINE LIBRARY HEADER_DIR   fails when LIBRARY removes or
                                             changes anything BASELINE offers
  abi.py --self-test [--cc COMPILER]         plants changes into a small
                                             library and checks each verdict

The description lists the exported functions and variables with every type
they reach through the public headers; types defined elsewhere stay opaque,
so a change to the library's own records never counts. It holds no
addresses, build paths or source lines, so the same sources give the same
file from any build directory. Additions (new functions, variables,
enumerators at the end of an enumeration) pass; a removed or changed
function or variable, a changed record layout or enumerator value fails
with abidiff's report.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ABIDW_OPTIONS = [
    "--no-corpus-path", "--no-comp-dir-path", "--no-show-locs", "--no-elf-needed",
    "--drop-undefined-syms", "--drop-private-types", "--type-id-style", "hash",
]

# abidiff's exit status is a bit set.
ABIDIFF_ERROR = 1
ABIDIFF_USAGE_ERROR = 2


def need(tool):
    if shutil.which(tool) is None:
        sys.exit(f"abi: {tool} not found (Debian package abigail-tools; scripts/setup.sh deps installs it)")


def dump(library, header_dir, output):
    need("abidw")
    result = subprocess.run(["abidw", *ABIDW_OPTIONS, "--headers-dir", header_dir, library],
                            capture_output=True, text=True)
    if result.returncode != 0 or "<abi-corpus" not in result.stdout:
        sys.exit(f"abi: abidw failed on {library} (exit {result.returncode}); "
                 f"is it built with -g?\n{result.stderr}")
    # Each translation unit is named by its path relative to the build
    # directory; without the leading "../" the name no longer depends on
    # where the build directory lies.
    text = re.sub(r"(<abi-instr [^>]*path=')(?:\.\./)+", r"\1", result.stdout)
    tmp = output + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, output)


def abidiff(baseline, current, *options):
    return subprocess.run(["abidiff", *options, baseline, current],
                          capture_output=True, text=True)


def compare(baseline, library, header_dir):
    """Returns (compatible, report)."""
    need("abidiff")
    if not os.path.isfile(baseline):
        sys.exit(f"abi: no baseline {baseline}")
    with tempfile.TemporaryDirectory(prefix="qvlib-abi-") as scratch:
        current = os.path.join(scratch, "current.abi")
        dump(library, header_dir, current)
        # Comparing two descriptions rather than the description and the
        # library keeps both sides filtered by the same header directory.
        full = abidiff(baseline, current)
        if full.returncode & (ABIDIFF_ERROR | ABIDIFF_USAGE_ERROR):
            sys.exit(f"abi: abidiff failed (exit {full.returncode})\n{full.stdout}{full.stderr}")
        if full.returncode == 0:
            return True, full.stdout
        # Any change but an addition keeps a non-zero status once the added
        # functions and variables are left out.
        without_additions = abidiff(baseline, current, "--no-added-syms")
        if without_additions.returncode & (ABIDIFF_ERROR | ABIDIFF_USAGE_ERROR):
            sys.exit(f"abi: abidiff failed (exit {without_additions.returncode})\n"
                     f"{without_additions.stderr}")
        return without_additions.returncode == 0, full.stdout


def check(baseline, library, header_dir):
    compatible, report = compare(baseline, library, header_dir)
    if report.strip():
        print(report.rstrip())
    if not compatible:
        print(f"\nabi: {library} breaks the interface that {baseline} describes.\n"
              "Restore it, or, for a new major version only, update the baseline "
              "with scripts/update-abi.sh.")
        return 1
    print("abi: compatible with the baseline")
    return 0


# ---- self-test ----------------------------------------------------------------
FIXTURE_HEADER = """\
typedef enum { SHADE_LIGHT, SHADE_MEDIUM, SHADE_DARK } Shade;
typedef struct Point { int x; int y; } Point;
typedef struct Handle Handle;
int PointSum(const Point* p);
Shade PointShade(const Point* p);
int Scale(int value);
int HandleCount(const Handle* h);
extern int fixtureLevel;
"""

FIXTURE_SOURCE = """\
#include "api.h"
struct Handle { int count; };
int fixtureLevel = 1;
int PointSum(const Point* p) { return p->x + p->y; }
Shade PointShade(const Point* p) { return p->x ? SHADE_LIGHT : SHADE_DARK; }
int Scale(int value) { return value * 2; }
int HandleCount(const Handle* h) { return h->count; }
"""

# (what changes, [(file, old text or "" to append, new text)], compatible)
SELF_TEST_CASES = [
    ("nothing", [], True),
    ("a function added", [("lib.c", "", "int Added(int a) { return a; }\n")], True),
    ("a variable added", [("lib.c", "", "int addedLevel = 2;\n")], True),
    ("an enumerator added at the end", [("api.h", "SHADE_DARK }", "SHADE_DARK, SHADE_BLACK }")], True),
    ("a library-private record changed", [("lib.c", "{ int count; }", "{ long pad; int count; }")], True),
    ("a function removed", [("lib.c", "int Scale(int value) { return value * 2; }\n", "")], False),
    ("a variable removed", [("lib.c", "int fixtureLevel = 1;\n", "")], False),
    ("a field inserted", [("api.h", "int x; int y;", "int x; int z; int y;")], False),
    ("a field appended", [("api.h", "int x; int y;", "int x; int y; int z;")], False),
    ("a field type changed", [("api.h", "int x; int y;", "long x; int y;")], False),
    ("an enumerator inserted", [("api.h", "SHADE_LIGHT,", "SHADE_LIGHT, SHADE_PALE,")], False),
    ("an enumerator value changed", [("api.h", "SHADE_DARK }", "SHADE_DARK = 7 }")], False),
    ("a parameter type changed", [("api.h", "int Scale(int value);", "int Scale(long value);"),
                                  ("lib.c", "int Scale(int value)", "int Scale(long value)")], False),
    ("a variable type changed", [("api.h", "extern int fixtureLevel;", "extern long fixtureLevel;"),
                                 ("lib.c", "int fixtureLevel = 1;", "long fixtureLevel = 1;")], False),
]


def build_fixture(cc, directory, edits):
    os.makedirs(directory)
    files = {"api.h": FIXTURE_HEADER, "lib.c": FIXTURE_SOURCE}
    for name, old, new in edits:
        if not old:
            files[name] += new
        elif old in files[name]:
            files[name] = files[name].replace(old, new, 1)
        else:
            sys.exit(f"abi self-test: {old!r} not in {name}")
    for name, text in files.items():
        with open(os.path.join(directory, name), "w") as f:
            f.write(text)
    library = os.path.join(directory, "libfixture.so")
    subprocess.run([cc, "-g", "-O2", "-shared", "-fPIC", "-o", library,
                    os.path.join(directory, "lib.c")], check=True)
    return library


def self_test(cc):
    failures = 0
    with tempfile.TemporaryDirectory(prefix="qvlib-abi-test-") as scratch:
        base_dir = os.path.join(scratch, "base")
        baseline = os.path.join(scratch, "base.abi")
        dump(build_fixture(cc, base_dir, []), base_dir, baseline)
        # The description of an unchanged library is the same file.
        again = os.path.join(scratch, "again.abi")
        dump(os.path.join(base_dir, "libfixture.so"), base_dir, again)
        with open(baseline) as a, open(again) as b:
            if a.read() != b.read():
                print("FAIL: two descriptions of one library differ")
                failures += 1
        for i, (what, edits, expected) in enumerate(SELF_TEST_CASES):
            directory = os.path.join(scratch, f"case{i}")
            compatible, report = compare(baseline, build_fixture(cc, directory, edits), directory)
            verdict = "passes" if compatible else "fails"
            if compatible != expected:
                failures += 1
                print(f"FAIL: {what}: the check {verdict}\n{report}")
            else:
                print(f"ok: {what}: the check {verdict}")
    print(f"{len(SELF_TEST_CASES) + 1 - failures} passed, {failures} failed")
    return 1 if failures else 0


def main(argv):
    if len(argv) == 5 and argv[1] == "dump":
        dump(argv[2], argv[3], argv[4])
        return 0
    if len(argv) == 5 and argv[1] == "check":
        return check(argv[2], argv[3], argv[4])
    if len(argv) in (2, 4) and argv[1] == "--self-test":
        cc = argv[3] if len(argv) == 4 and argv[2] == "--cc" else os.environ.get("CC", "cc")
        return self_test(cc)
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
