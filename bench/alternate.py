#!/usr/bin/env python3
"""Runs commands alternately, each once per round, and prints the median of the
`total_seconds X` line each prints last, and each median as a ratio to the first command's.

    bench/alternate.py ROUNDS 'CMD0' 'CMD1' ...

The first round is a warm-up and is not counted; every other round runs the commands after
the first in the reverse order.
Commands are run through the shell.
bench/floor_ratio.py imports seconds() and runs() from here."""
import statistics
import subprocess
import sys


def seconds(command):
    out = subprocess.run(command, shell=True, check=True, capture_output=True, text=True).stdout
    for line in reversed(out.splitlines()):
        if line.startswith("total_seconds "):
            return float(line.split()[1])
    raise SystemExit(f"no total_seconds line from: {command}")


def runs(rounds, commands):
    """Each command once per round, a warm-up round first; the counted times of each.

    Every other round runs the commands after the first in the reverse order: a command run
    right after another pays for what that one left behind (the kernel compacting memory for
    huge pages after a program that freed a lot of it: up to 0.15 s more system time over
    jpegs24), so that of two commands compared after a yardstick neither always follows it."""
    times = [[] for _ in commands]
    forward = list(range(len(commands)))
    backward = forward[:1] + forward[:0:-1]
    for round_number in range(rounds + 1):
        for i in forward if round_number % 2 == 0 else backward:
            t = seconds(commands[i])
            if round_number > 0:
                times[i].append(t)
    return times


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    rounds = int(sys.argv[1])
    commands = sys.argv[2:]
    times = runs(rounds, commands)
    base = statistics.median(times[0])
    print(f"rounds {rounds} (after one warm-up)")
    for command, ts in zip(commands, times):
        m = statistics.median(ts)
        print(f"{m:8.4f} s  {m / base:6.3f} x  min {min(ts):.4f} max {max(ts):.4f}  {command}")


if __name__ == "__main__":
    main()
