#!/usr/bin/env python3
"""Checks the library's layering.

  layers.py SOURCE_DIR     checks the tree
  layers.py --self-test    checks that the checker sees each kind of fault

Each folder under SOURCE_DIR is a subsystem with a rank; a source may include
the headers of its own folder and the internal.h (os/os.h for the Linux
layer) of subsystems of lower rank,
never one of the same or a higher rank. Besides:
  - no source includes <qvlib/qvlib.h> wholesale;
  - the Linux layer (os/) includes no library header at all;
  - only the error machinery (core/error.cpp, core/message.cpp) and callsite.h
    call QVErrorThrow_, QVErrorRethrow_, QVSetMessageContext_ or
    QVSetMessageContext2_ directly; every other source goes through the
    call-site macros;
  - the call-site macros take level names, not numbers;
  - errno is never set to an error constant by hand (QV_FAIL_RUNTIME,
    QV_FAIL_INVALID and QV_FAIL_SYSTEM say what kind of failure it is).
Prints each violation and exits 1 if there is any.
"""
import os
import re
import sys

# Lower ranks serve higher ones; equal ranks do not see each other.
RANKS = {
    "os": 0,
    "core": 1,
    "base": 2,
    "thread": 3,
    "text": 3,
    "crypto": 3,
    "time": 4,
    "net": 5,
    "sys": 5,
    "url": 6,
    "pki": 6,
    "config": 6,
    "diag": 7,
    "daemon": 7,
    "init": 9,
}
# What each subsystem offers the others; internal.h unless named here.
OFFER = {"os": "os.h"}
ERROR_MACHINERY = {"core/error.cpp", "core/message.cpp", "callsite.h"}
RAW_CALLS = re.compile(r"\b(QVErrorThrow_|QVErrorRethrow_|QVSetMessageContext2?_)\s*\(")
NUMERIC_LEVEL = re.compile(
    r"\bQV_(?:LOG|LOG_ERROR|CALLSITE)\s*\(\s*\d|"
    r"\bQV_(?:LOG_IN|LOG_ERROR_IN|CALLSITE_IN)\s*\([^,()]*,\s*\d|"
    r"\bQV_LOG_ERROR_AT\s*\([^,()]*,[^,()]*,\s*\d")
ERRNO_LITERAL = re.compile(r"\berrno\s*=\s*E[A-Z0-9]+\b")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def check(root):
    problems = []
    for folder, _, files in sorted(os.walk(root)):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            subsystem = rel.split("/")[0] if "/" in rel else None
            if subsystem is not None and subsystem not in RANKS:
                problems.append(f"{rel}: folder '{subsystem}' has no rank in layers.py")
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            code = strip_comments(text)
            for kind, target in INCLUDE.findall(code):
                if kind == "<":
                    if target == "qvlib/qvlib.h":
                        problems.append(f"{rel}: includes <qvlib/qvlib.h> wholesale")
                    elif subsystem == "os" and target.startswith("qvlib/"):
                        problems.append(f"{rel}: the Linux layer includes <{target}>")
                    continue
                if target == "callsite.h" or (subsystem is None and target == "os/os.h"):
                    if subsystem == "os":
                        problems.append(f"{rel}: the Linux layer includes callsite.h")
                    continue
                if "/" not in target:
                    problems.append(f'{rel}: "{target}" does not name its folder')
                    continue
                other, header = target.split("/", 1)
                if other == subsystem:
                    continue
                if other not in RANKS:
                    problems.append(f'{rel}: "{target}" is outside the subsystems')
                elif header != OFFER.get(other, "internal.h"):
                    problems.append(f'{rel}: "{target}" is private to {other}/')
                elif subsystem is None:
                    problems.append(f'{rel}: a top-level header includes "{target}"')
                elif RANKS[other] >= RANKS[subsystem]:
                    problems.append(f'{rel}: {subsystem}/ includes "{target}" '
                                    f"(rank {RANKS[other]} is not below {RANKS[subsystem]})")
            if rel not in ERROR_MACHINERY:
                for match in RAW_CALLS.finditer(code):
                    problems.append(f"{rel}: calls {match.group(1)} directly")
            for match in NUMERIC_LEVEL.finditer(code):
                problems.append(f"{rel}: numeric message level in '{match.group(0)}'")
            if subsystem != "os" and rel != "callsite.h":
                for match in ERRNO_LITERAL.finditer(code):
                    problems.append(f"{rel}: sets errno by hand ('{match.group(0)}')")
    return problems


# Small trees that must each give exactly the listed complaints.
SELF_TEST = [
    ({"core/a.cpp": '#include "net/internal.h"\n'}, ["core/ includes"]),
    ({"net/a.cpp": '#include "core/format_chars.h"\n'}, ["private to core/"]),
    ({"text/a.cpp": '#include "thread/internal.h"\n'}, ["rank 3 is not below 3"]),
    ({"base/a.cpp": "#include <qvlib/qvlib.h>\n"}, ["wholesale"]),
    ({"os/a.cpp": "#include <qvlib/error.h>\n"}, ["Linux layer includes"]),
    ({"net/a.cpp": "void f() { QVErrorThrow_(1, \"x\"); }\n"}, ["directly"]),
    ({"net/a.cpp": "void f() { QV_LOG_ERROR(4, \"x\"); }\n"}, ["numeric message level"]),
    ({"net/a.cpp": "void f() { QV_LOG_ERROR_IN(\"g\", 3, \"x\"); }\n"}, ["numeric message level"]),
    ({"net/a.cpp": "void f() { errno = EINVAL; }\n"}, ["sets errno"]),
    ({"net/a.cpp": '#include "callsite.h"\n#include "os/os.h"\n#include "time/internal.h"\n'
                   "void f() { errno = 0; QV_LOG(QV_LEVEL_ERROR, \"x\"); }\n"}, []),
]


def self_test():
    import tempfile
    failures = 0
    for files, expected in SELF_TEST:
        with tempfile.TemporaryDirectory() as root:
            for rel, text in files.items():
                os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
                with open(os.path.join(root, rel), "w", encoding="utf-8") as f:
                    f.write(text)
            problems = check(root)
        if len(problems) != len(expected) or not all(
                want in got for want, got in zip(expected, problems)):
            print(f"self-test: {files} gave {problems}, expected {expected}")
            failures += 1
    return 1 if failures else 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        sys.exit(__doc__)
    problems = check(argv[1])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
