#!/usr/bin/env python3
"""Prints each benchmark pair "<pair>/qvlib" and "<pair>/peer" side by side.

ratio = peer time / qvlib time: above 1 qvlib is faster. With repetitions the
medians are compared.
"""
import json
import sys


def main(files):
    rows = {}
    for path in files:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            name = b.get("run_name", b["name"])
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") != "median":
                    continue
            elif b.get("repetitions", 1) > 1:
                continue
            for side in ("qvlib", "peer"):
                marker = "/" + side
                if marker in name:
                    pair = name.replace(marker, "", 1)
                    rows.setdefault(pair, {})[side] = b
    print(f"{'pair':58} {'qvlib':>14} {'peer':>14} {'ratio':>7}")
    for pair in sorted(rows):
        q, p = rows[pair].get("qvlib"), rows[pair].get("peer")
        if not q or not p:
            continue
        unit = q.get("time_unit", "ns")
        ratio = p["real_time"] / q["real_time"] if q["real_time"] else float("nan")
        print(f"{pair:58} {q['real_time']:>11.1f} {unit:2} {p['real_time']:>11.1f} {unit:2} {ratio:>7.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
