#!/usr/bin/env python3
"""Prints each benchmark pair "<pair>/qvlib" and "<pair>/peer" side by side.

ratio = peer time / qvlib time: above 1 qvlib is faster. A benchmark found
in several files (rounds) or with repetitions is represented by its median.
A side that ended with an error (the two sides' results differ, a peer is
missing, a run failed) gets no time, and its pair gets the error in place
of a ratio, and the script ends with status 1.
"""
import json
import statistics
import sys


def main(files):
    times = {}
    units = {}
    errors = {}
    for path in files:
        with open(path) as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            name = b.get("run_name", b["name"])
            if b.get("error_occurred"):
                errors.setdefault(name, b.get("error_message") or "error")
                continue
            times.setdefault(name, []).append(b["real_time"])
            units[name] = b.get("time_unit", "ns")
    rows = {}
    for name in set(times) | set(errors):
        for side in ("qvlib", "peer"):
            marker = "/" + side
            if marker in name:
                pair = name.replace(marker, "", 1)
                rows.setdefault(pair, {})[side] = name
    print(f"{'pair':58} {'qvlib':>14} {'peer':>14} {'ratio':>7}")
    refused = 0
    for pair in sorted(rows):
        q, p = rows[pair].get("qvlib"), rows[pair].get("peer")
        if not q or not p:
            continue
        qe, pe = errors.get(q), errors.get(p)
        if qe or pe:
            refused += 1
            why = qe if qe == pe else "; ".join(
                f"{side}: {e}" for side, e in (("qvlib", qe), ("peer", pe)) if e)
            print(f"{pair:58} no ratio ({why})")
            continue
        qt, pt = statistics.median(times[q]), statistics.median(times[p])
        ratio = pt / qt if qt else float("nan")
        print(f"{pair:58} {qt:>11.1f} {units[q]:2} {pt:>11.1f} {units[p]:2} {ratio:>7.2f}")
    if refused:
        print(f"{refused} pair(s) without a ratio", file=sys.stderr)
    return 1 if refused else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
