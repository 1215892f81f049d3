#!/usr/bin/env python3
"""The library's export list, read from the public headers.

  exports.py version-script HEADER_DIR OUTPUT   writes the linker version script
  exports.py check HEADER_DIR LIBRARY          compares the library's dynamic
                                               symbols with the headers and
                                               checks that no code runs at load
  exports.py symbols HEADER_DIR SYMBOLS_FILE   checks that the Debian symbols
                                               file lists exactly the headers'
                                               names
  exports.py symbols-add HEADER_DIR SYMBOLS_FILE VERSION
                                               adds the names the symbols file
                                               lacks, as introduced in VERSION
Every function and datum a public header declares with QV_API is exported,
and nothing else is.
"""
import os
import re
import subprocess
import sys


def strip(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    text = re.sub(r"//[^\n]*", " ", text)
    # Preprocessor lines, with their continuations.
    text = re.sub(r"^[ \t]*#(?:[^\n]*\\\n)*[^\n]*", " ", text, flags=re.M)
    return text


def names_in(path):
    """The QV_API names one header declares."""
    names = set()
    with open(path, encoding="utf-8") as f:
        text = strip(f.read())
    for match in re.finditer(r"\bQV_API\b([^;{]*)", text):
        decl = match.group(1)
        if "(" in decl:
            head = decl[: decl.index("(")]
        else:
            head = re.sub(r"\[.*", "", decl.split("=")[0])
        ids = re.findall(r"[A-Za-z_][A-Za-z0-9_]*", head)
        if not ids:
            sys.exit(f"{os.path.basename(path)}: cannot read the declaration: QV_API{decl}")
        names.add(ids[-1])
    return names


def declared_names(header_dir):
    names = set()
    for entry in sorted(os.listdir(header_dir)):
        if entry.endswith(".h"):
            names |= names_in(os.path.join(header_dir, entry))
    return names


def exported_names(library):
    """The library's defined dynamic symbols (the linker's export list)."""
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    exported = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] != "A":
            exported.add(parts[2].split("@")[0])
    return exported


def write_version_script(header_dir, output):
    names = sorted(declared_names(header_dir))
    body = "".join(f"    {n};\n" for n in names)
    text = "QVLIB_6 {\n  global:\n" + body + "  local:\n    *;\n};\n"
    tmp = output + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, output)


def check(header_dir, library):
    declared = declared_names(header_dir)
    exported = exported_names(library)
    ok = True
    for n in sorted(exported - declared):
        print(f"exported but not declared in a header: {n}")
        ok = False
    for n in sorted(declared - exported):
        print(f"declared but not exported (missing definition?): {n}")
        ok = False
    everything = subprocess.run(["nm", library], check=True, capture_output=True,
                                text=True).stdout
    for line in everything.splitlines():
        if "_GLOBAL__sub_I_" in line:
            print(f"code runs at load time: {line.split()[-1]}")
            ok = False
    print(f"{len(exported)} exported names, {len(declared)} declared")
    return 0 if ok else 1


# The version node of the version script is itself a dynamic symbol, and
# dpkg-gensymbols lists it like the names.
VERSION_NODE = "QVLIB_6"
SYMBOL_LINE = re.compile(r"^ (\S+)@" + VERSION_NODE + r" (\S+)$")


def read_symbols(symbols_file):
    """Returns ({name: version}, [malformed lines])."""
    listed, malformed = {}, []
    with open(symbols_file, encoding="utf-8") as f:
        for number, line in enumerate(f.read().splitlines(), 1):
            if not line.startswith(" "):
                continue  # the library line, "| alternative" and "* field" lines
            match = SYMBOL_LINE.match(line)
            if match is None or match.group(1) in listed:
                malformed.append(f"{symbols_file}:{number}: {line.strip()}")
            else:
                listed[match.group(1)] = match.group(2)
    return listed, malformed


def check_symbols(header_dir, symbols_file):
    declared = declared_names(header_dir) | {VERSION_NODE}
    listed, malformed = read_symbols(symbols_file)
    ok = not malformed
    for line in malformed:
        print(f"not a \" NAME@{VERSION_NODE} VERSION\" line, or listed twice: {line}")
    for n in sorted(declared - listed.keys()):
        print(f"declared but not in the symbols file: {n} "
              f"(scripts/exports.py symbols-add ... VERSION adds it)")
        ok = False
    for n in sorted(listed.keys() - declared):
        print(f"in the symbols file but no longer declared: {n} (a removed name breaks programs)")
        ok = False
    print(f"{len(listed)} names in the symbols file, {len(declared)} declared")
    return 0 if ok else 1


def add_symbols(header_dir, symbols_file, version):
    listed, malformed = read_symbols(symbols_file)
    if malformed:
        sys.exit("\n".join(malformed))
    with open(symbols_file, encoding="utf-8") as f:
        lines = f.read().splitlines()
    head = [line for line in lines if not line.startswith(" ")]
    body = [line for line in lines if line.startswith(" ")]
    missing = (declared_names(header_dir) | {VERSION_NODE}) - listed.keys()
    body += [f" {n}@{VERSION_NODE} {version}" for n in missing]
    body.sort(key=lambda line: line.split("@")[0].strip())
    tmp = symbols_file + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(head + body) + "\n")
    os.replace(tmp, symbols_file)
    print(f"{len(missing)} names added")
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "version-script":
        write_version_script(argv[2], argv[3])
        return 0
    if len(argv) == 4 and argv[1] == "check":
        return check(argv[2], argv[3])
    if len(argv) == 4 and argv[1] == "symbols":
        return check_symbols(argv[2], argv[3])
    if len(argv) == 5 and argv[1] == "symbols-add":
        return add_symbols(argv[2], argv[3], argv[4])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
