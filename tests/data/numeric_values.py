#!/usr/bin/env python3
"""Writes numeric-3.2.0.txt beside this script: every code point below
U+30000 with a numeric value in Unicode 3.2.0, as "code point;value" with
the value rounded to six decimals.

The ideographs are left out by their names (CJK ideographs, the ideographic
number zero, the Hangzhou numerals): Python's copy of the data gives them
the values of the ideograph database, which the character tables do not
carry. The list is read apart from the table generator, so that the tests
compare two separate readings of the data.
"""
import os
import unicodedata

UCD = unicodedata.ucd_3_2_0
IDEOGRAPH_NAMES = ("CJK UNIFIED IDEOGRAPH-", "CJK COMPATIBILITY IDEOGRAPH-",
                   "IDEOGRAPHIC NUMBER ZERO", "HANGZHOU NUMERAL ")


def main():
    lines = ["# code point;numeric value (Unicode 3.2.0, ideographs left out)"]
    for cp in range(0x30000):
        ch = chr(cp)
        value = UCD.numeric(ch, None)
        if value is None or UCD.name(ch, "").startswith(IDEOGRAPH_NAMES):
            continue
        lines.append(f"{cp:04X};{value:.6f}")
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "numeric-3.2.0.txt")
    with open(path, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
