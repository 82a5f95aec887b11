#!/usr/bin/env python3
"""Threads in flight while a command runs, sampled from /proc.

    bench/count_threads.py [--interval SECONDS] [--timeline] CMD [ARGS...]

Starts CMD (not through the shell) and, until it exits, reads its thread count every
SECONDS (0.01 by default) from the Threads: line of /proc/PID/status, which counts every
thread of the process, those that libraries start included. Prints the number of samples,
the largest count and the time-weighted mean of the counts; with --timeline also each
change as "seconds count". The command's own output goes where it would; CMD's exit status
is this script's."""
import subprocess
import sys
import time


def thread_count(pid):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return None  # gone, or a zombie whose status no longer says


def main():
    args = sys.argv[1:]
    interval = 0.01
    timeline = False
    while args and args[0].startswith("--"):
        if args[0] == "--interval" and len(args) > 1:
            interval = float(args[1])
            args = args[2:]
        elif args[0] == "--timeline":
            timeline = True
            args = args[1:]
        else:
            break
    if not args:
        raise SystemExit(__doc__)

    start = time.monotonic()
    process = subprocess.Popen(args)
    samples = []  # (seconds since start, threads)
    while process.poll() is None:
        count = thread_count(process.pid)
        if count is not None:
            samples.append((time.monotonic() - start, count))
        time.sleep(interval)
    end = time.monotonic() - start
    if not samples:
        print("count_threads: no sample (the command ended at once)")
        return process.returncode

    weighted = 0.0
    for (t, count), (t_next, _) in zip(samples, samples[1:] + [(end, 0)]):
        weighted += count * (t_next - t)
    span = end - samples[0][0]
    print(f"samples {len(samples)} every {interval * 1000:.0f} ms over {end:.3f} s: "
          f"max {max(c for _, c in samples)} threads, mean {weighted / span if span > 0 else samples[0][1]:.1f}")
    if timeline:
        last = None
        for t, count in samples:
            if count != last:
                print(f"{t:8.3f} {count}")
                last = count
    return process.returncode


if __name__ == "__main__":
    sys.exit(main())
