#!/usr/bin/env python3
"""Points the per-name manual pages at their family's page.

  docs_man_links.py MAN3_DIR

Doxygen writes one stub page per function, macro and record ("man 3 Name")
that sources the page of the header declaring it (".so man3/array.h.3").
The headers' members are documented on their family's page (qvlib_array.3),
not on a page of the file, so each stub is pointed there instead. A stub
whose family page is missing is an error: the link would open nothing.

Stubs for the fields of records ("count.3", "index.3", "close.3") are
removed: field names are not names of the library, and installed under
share/man/man3 they would shadow or clash with other packages' pages. The
record's own page ("man 3 Array") lists its fields.
"""
import os
import re
import sys


def main(argv):
    if len(argv) != 2:
        print(__doc__)
        return 2
    directory = argv[1]
    stub = re.compile(r"^\.so man3/([A-Za-z0-9_]+)\.h\.3\s*$")
    field = re.compile(r"^\.so man3/[A-Za-z0-9_]+\.3\s*$")
    broken = []
    rewritten = 0
    removed = 0
    for entry in sorted(os.listdir(directory)):
        path = os.path.join(directory, entry)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        match = stub.match(text)
        if not match:
            if field.match(text) and not text.startswith(".so man3/qvlib_"):
                os.remove(path)
                removed += 1
            continue
        family = f"qvlib_{match.group(1)}.3"
        if not os.path.exists(os.path.join(directory, family)):
            broken.append(f"{entry} -> {family}")
            continue
        with open(path, "w", encoding="utf-8") as f:
            f.write(f".so man3/{family}\n")
        rewritten += 1
    for b in broken:
        print(f"no family page for {b}")
    print(f"{rewritten} manual page links point at their family's page, "
          f"{removed} field links removed")
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
