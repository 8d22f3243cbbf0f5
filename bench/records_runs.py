#!/usr/bin/env python3
# Repeats bench_records for each case and size and sums the runs up: the minimum, median and maximum of
# each engine/SQLite ratio (each ratio taken inside one run), the peak resident growth of both sides and
# the machine's load around every run.
#
#   bench/records_runs.py --binary build/bench/bench_records --runs 3 --rows 100000 1000000 \
#       --modes equal cached shared
import argparse
import os
import re
import statistics
import subprocess
import sys

MEASURES = ["append", "find by primary key", "scan in name order"]
ROW = re.compile(r"^(append|find by primary key|scan in name order)\s+(.*)$")
HEAD = re.compile(r"load (\S+ \S+ \S+) before, (\S+ \S+ \S+) after")
CACHE = re.compile(r"engine cache (\S+) MB data \+ (\S+) MB index per table, sqlite cache (\S+) MB")


def run_once(binary, mode, rows, finds):
    env = dict(os.environ, VASKOR_BENCH_MODE=mode, VASKOR_BENCH_ROWS=str(rows), VASKOR_BENCH_FINDS=str(finds))
    out = subprocess.run([binary], env=env, capture_output=True, text=True, check=True).stdout
    figures = {}
    loads = None
    cache = None
    for line in out.splitlines():
        head = HEAD.search(line)
        if head:
            loads = head.groups()
        sizes = CACHE.search(line)
        if sizes:
            cache = sizes.groups()
        row = ROW.match(line)
        if row:
            cells = row.group(2).split()
            # vaskor rows/s, sqlite rows/s, ratio, vaskor cpu, sqlite cpu, ratio, vaskor MB, sqlite MB
            figures[row.group(1)] = {
                "wall": float(cells[2]),
                "cpu": float(cells[5]),
                "vaskor_mb": float(cells[6]),
                "sqlite_mb": float(cells[7]),
            }
    return figures, loads, cache


def spread(values):
    return "%.2f/%.2f/%.2f" % (min(values), statistics.median(values), max(values))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default="build/bench/bench_records")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rows", type=int, nargs="+", default=[100000, 1000000])
    parser.add_argument("--finds", type=int, default=100000)
    parser.add_argument("--modes", nargs="+", default=["equal", "cached", "shared"])
    args = parser.parse_args()

    print("%-7s %9s %-20s %-16s %-16s %10s %10s  %s" %
          ("mode", "rows", "measure", "cpu ratio", "wall ratio", "vaskor MB", "sqlite MB", "caches MB / load"))
    for mode in args.modes:
        for rows in args.rows:
            runs = []
            notes = []
            for _ in range(args.runs):
                figures, loads, cache = run_once(args.binary, mode, rows, args.finds)
                runs.append(figures)
                notes.append("load %s..%s" % (loads[0].split()[0], loads[1].split()[0]) if loads else "")
            cache_note = ""
            if cache:
                cache_note = "data %s + index %s, sqlite %s" % cache
            for measure in MEASURES:
                present = [r[measure] for r in runs if measure in r]
                if not present:
                    continue
                print("%-7s %9d %-20s %-16s %-16s %10.1f %10.1f  %s" %
                      (mode, rows, measure, spread([p["cpu"] for p in present]),
                       spread([p["wall"] for p in present]), max(p["vaskor_mb"] for p in present),
                       max(p["sqlite_mb"] for p in present), cache_note if measure == MEASURES[0] else
                       ", ".join(notes) if measure == MEASURES[1] else ""))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
