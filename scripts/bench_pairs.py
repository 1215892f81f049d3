#!/usr/bin/env python3
"""Prints each benchmark pair "<pair>/qvlib" and "<pair>/peer" side by side.

ratio = peer time / qvlib time: above 1 qvlib is faster. A benchmark found
in several files (rounds) or with repetitions is represented by its median.
"""
import json
import statistics
import sys


def main(files):
    times = {}
    units = {}
    for path in files:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = b.get("run_name", b["name"])
            times.setdefault(name, []).append(b["real_time"])
            units[name] = b.get("time_unit", "ns")
    rows = {}
    for name, values in times.items():
        for side in ("qvlib", "peer"):
            marker = "/" + side
            if marker in name:
                pair = name.replace(marker, "", 1)
                rows.setdefault(pair, {})[side] = (statistics.median(values), units[name])
    print(f"{'pair':58} {'qvlib':>14} {'peer':>14} {'ratio':>7}")
    for pair in sorted(rows):
        q, p = rows[pair].get("qvlib"), rows[pair].get("peer")
        if not q or not p:
            continue
        ratio = p[0] / q[0] if q[0] else float("nan")
        print(f"{pair:58} {q[0]:>11.1f} {q[1]:2} {p[0]:>11.1f} {p[1]:2} {ratio:>7.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
