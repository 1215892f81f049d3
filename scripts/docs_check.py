#!/usr/bin/env python3
"""The reference manual covers the library.

  docs_check.py DOXYFILE HEADER_DIR LIBRARY   runs Doxygen (XML only) on the
                                              configured input and fails on
                                              any warning, and on any name the
                                              library exports that has no
                                              documented entry
  docs_check.py --self-test                   shows that the check catches an
                                              undocumented name and a warning
"""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import exports  # noqa: E402

# Headers whose comments are not in Doxygen form yet: their warnings and
# their names are left out. The list only shrinks.
PENDING = set()


def run_doxygen(doxyfile, output, extra=""):
    config = (f"@INCLUDE = {doxyfile}\n"
              f"OUTPUT_DIRECTORY = {output}\n"
              f"WARN_LOGFILE = {output}/warnings.txt\n"
              "GENERATE_HTML = NO\nGENERATE_MAN = NO\nGENERATE_XML = YES\n"
              "QUIET = YES\n" + extra)
    run = subprocess.run(["doxygen", "-"], input=config, text=True,
                         capture_output=True)
    if run.returncode != 0:
        sys.exit(f"doxygen failed ({run.returncode}):\n{run.stderr}")
    # A warning may go on over indented lines (the parameters it lists).
    warnings = []
    with open(os.path.join(output, "warnings.txt"), encoding="utf-8") as f:
        for line in f:
            if not line.strip():
                continue
            if line[0].isspace() and warnings:
                warnings[-1] += "\n" + line.rstrip("\n")
            else:
                warnings.append(line.rstrip("\n"))
    return warnings


def documented_names(xml_dir):
    """Names of the members and records that carry a description."""
    names = set()
    for entry in os.listdir(xml_dir):
        if not entry.endswith(".xml") or entry == "index.xml":
            continue
        root = ET.parse(os.path.join(xml_dir, entry)).getroot()
        for compound in root.iter("compounddef"):
            if compound.get("kind") in ("struct", "union") and described(compound):
                names.add(compound.findtext("compoundname"))
        for member in root.iter("memberdef"):
            if described(member):
                names.add(member.findtext("name"))
    return names


def described(node):
    for tag in ("briefdescription", "detaileddescription"):
        part = node.find(tag)
        if part is not None and "".join(part.itertext()).strip():
            return True
    return False


def pending_names(header_dir):
    names = set()
    for header in PENDING:
        path = os.path.join(header_dir, header)
        if os.path.exists(path):
            names |= exports.names_in(path)
    return names


def is_pending(warning):
    path = warning.split(":", 1)[0]
    return os.path.basename(path) in PENDING


def check(doxyfile, header_dir, library, extra=""):
    with tempfile.TemporaryDirectory() as output:
        warnings = [w for w in run_doxygen(doxyfile, output, extra) if not is_pending(w)]
        documented = documented_names(os.path.join(output, "xml"))
    exported = exports.exported_names(library)
    missing = sorted(exported - documented - pending_names(header_dir))
    for w in warnings:
        print(w)
    for name in missing:
        print(f"exported but not documented: {name}")
    print(f"{len(exported)} exported names, {len(missing)} undocumented, "
          f"{len(warnings)} Doxygen warnings, {len(PENDING)} headers pending")
    return 0 if not warnings and not missing else 1


SELF_TEST_HEADER = """\
/**
 * @defgroup sample Sample
 * A family for the check's own test.
 * @{
 */
#include <qvlib/defs.h>
/** Documented. */
QV_API int Documented(void);
QV_API int Undocumented(void);
/** Names an unknown parameter.
 * @param nothere no such parameter */
QV_API int BadParam(int x);
/** @} */
"""


def self_test():
    """Runs the check on a sample header against a fake export list."""
    global PENDING
    with tempfile.TemporaryDirectory() as scratch:
        include = os.path.join(scratch, "qvlib")
        os.mkdir(include)
        with open(os.path.join(include, "sample.h"), "w") as f:
            f.write(SELF_TEST_HEADER)
        with open(os.path.join(include, "defs.h"), "w") as f:
            f.write("/** @file */\n")
        doxyfile = os.path.join(scratch, "Doxyfile")
        with open(doxyfile, "w") as f:
            f.write(f"INPUT = {include}/sample.h\nOPTIMIZE_OUTPUT_FOR_C = YES\n"
                    f"JAVADOC_AUTOBRIEF = YES\nWARN_IF_UNDOCUMENTED = YES\n"
                    f"WARN_IF_DOC_ERROR = YES\nGENERATE_LATEX = NO\n"
                    f"ENABLE_PREPROCESSING = YES\nMACRO_EXPANSION = YES\n"
                    f"EXPAND_ONLY_PREDEF = YES\nPREDEFINED = QV_API=\n")
        real = exports.exported_names
        exports.exported_names = lambda _: {"Documented", "Undocumented", "BadParam"}
        try:
            with tempfile.TemporaryDirectory() as output:
                warnings = run_doxygen(doxyfile, output)
                documented = documented_names(os.path.join(output, "xml"))
            failures = []
            if "Documented" not in documented or "BadParam" not in documented:
                failures.append(f"documented names not found: {sorted(documented)}")
            if "Undocumented" in documented:
                failures.append("an undocumented name counts as documented")
            if not any("Undocumented" in w for w in warnings):
                failures.append(f"no warning for the undocumented name: {warnings}")
            if not any("nothere" in w for w in warnings):
                failures.append(f"no warning for the unknown parameter: {warnings}")
            saved = PENDING
            PENDING = set()
            if check(doxyfile, include, "unused") == 0:
                failures.append("the check passed an undocumented name")
            PENDING = {"sample.h"}
            if check(doxyfile, include, "unused") != 0:
                failures.append("a pending header still fails the check")
            PENDING = saved
        finally:
            exports.exported_names = real
    for f in failures:
        print(f"self-test: {f}")
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) == 4:
        return check(argv[1], argv[2], argv[3])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
