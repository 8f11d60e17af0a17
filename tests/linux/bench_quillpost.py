#!/usr/bin/python3
"""Figures for quillpost against the fake org.bluez: CPU time of a run that
waits out its whole deadline, and peak memory and time for a 1 MB job.

Usage: QUILLPOST=build/cli/quillpost tests/linux/bench_quillpost.py
"""

import os
import resource
import tempfile
import time

import test_quillpost as t


def measured(scenario, args):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    run = t.Run(tempfile.mkdtemp(prefix="quill-bench-"), scenario, args)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    run.close()
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    # Only quillpost has been reaped when `after` is read, so the peak is its own.
    return run, wall, cpu, after.ru_maxrss


def main():
    run, wall, cpu, _ = measured({}, ["No such printer", "--probe"])
    print("timeout run: status %d, %.1f s wall, %.3f s CPU (user+system)" % (run.status, wall, cpu))

    with tempfile.NamedTemporaryFile(suffix=".bin", delete=False) as f:
        f.write(os.urandom(1_000_000))
    for label, scenario in [("without response", {"mtu": 517, "link_rate": 2_000_000}),
                            # The fake answers requests on its 10 ms tick: at most ~50 kB/s here.
                            ("with response", {"mtu": 517, "flags": ["write"]})]:
        run, wall, cpu, rss = measured(scenario, ["QP-Printer", "@" + f.name])
        print("1 MB %s: status %d, %.1f s wall, %.2f s CPU, peak RSS %d KiB, %d bytes arrived"
              % (label, run.status, wall, cpu, rss, len(run.received())))
    os.unlink(f.name)


if __name__ == "__main__":
    main()
