#!/usr/bin/env python3
"""Generation against the least work that decoding a folder must do, at several worker
counts in one alternated run, as a table of ratios.

    bench/floor_ratio.py FLOOR FOLDER WORKERS ROUNDS [BEFORE]

FLOOR is the yardstick program, called as `FLOOR FOLDER N` (N threads); it prints
`total_seconds X` last, as the JPEG decode limit does (a last `X s, ...` line serves too, as
the PNG one prints). It is given by its path: it is not part of this repository. WORKERS is
a list of worker counts, "1,2,4,8,15". For each count N the round runs `FLOOR FOLDER N`,
`mosaic-bench FOLDER --workers N` and, when BEFORE is given (the mosaic-bench of the tree
before a change), `BEFORE FOLDER --workers N`; every command once per round, ROUNDS
counted rounds after one warm-up (bench/alternate.py), so that a machine whose load moves
moves them all alike. Prints the median seconds of each and each program's ratio to the
floor; with BEFORE, also after / before. mosaic-bench is $BUILD/mosaic-bench (default
build/ beside this folder). The load averages before and after are printed too."""
import os
import re
import shlex
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from alternate import runs  # noqa: E402


def floor_command(floor, folder, workers):
    # Turns the PNG yardstick's "X s, ..." into the line alternate.py reads.
    return (f"{shlex.quote(floor)} {shlex.quote(folder)} {workers} | "
            "awk '/^total_seconds / { print; next } "
            "$2 ~ /^s,?$/ && !done { print \"total_seconds \" $1; done = 1 }'")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    if len(sys.argv) not in (5, 6):
        raise SystemExit(__doc__)
    floor, folder, workers_text, rounds_text = sys.argv[1:5]
    before = sys.argv[5] if len(sys.argv) == 6 else None
    workers = [int(n) for n in re.split(r"[,\s]+", workers_text.strip()) if n]
    rounds = int(rounds_text)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bench = os.path.join(os.environ.get("BUILD", os.path.join(root, "build")), "mosaic-bench")
    for program in [bench, floor] + ([before] if before else []):
        if not os.access(program, os.X_OK):
            raise SystemExit(f"floor_ratio: {program} is not a program")

    programs = [bench] + ([before] if before else [])
    commands = []
    for n in workers:
        commands.append(floor_command(floor, folder, n))
        for program in programs:
            commands.append(f"{shlex.quote(program)} {shlex.quote(folder)} --workers {n}")

    load_before = load()
    times = runs(rounds, commands)
    per_count = 1 + len(programs)
    print(f"{folder}: {rounds} rounds after one warm-up, medians; load {load_before} before, {load()} after")
    header = f"{'workers':>7}  {'floor s':>8}  {'mosaic s':>8}  {'ratio':>6}"
    if before:
        header += f"  {'before s':>8}  {'ratio':>6}  {'after/before':>12}"
    print(header)
    for i, n in enumerate(workers):
        medians = [statistics.median(t) for t in times[i * per_count:(i + 1) * per_count]]
        line = f"{n:7d}  {medians[0]:8.4f}  {medians[1]:8.4f}  {medians[1] / medians[0]:6.3f}"
        if before:
            line += f"  {medians[2]:8.4f}  {medians[2] / medians[0]:6.3f}  {medians[1] / medians[2]:12.3f}"
        print(line)


if __name__ == "__main__":
    main()
