#!/usr/bin/env python3
"""Runs the suite (or the tests a regex picks) and tells what each test cost.

    taskset -c 9,10 python3 scripts/test_costs.py [-j N] [--preset ci] [-- <ctest arguments>]

For every test: its wall time and the CPU time (user and system) of the whole
process tree it started, as hm_test_subreaper records it when
HM_TEST_USAGE_LOG names a file. The CPU times added up and shared over the
cores this runs on are the least wall time the suite can take here, however
its tests are ordered. The machine's load (its 1-minute average, sampled
every 10 s) is shown beside the figures, as they mean little without it.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time


def tests_by_command(preset, root):
    """Test names by (working directory, command under the subreaper)."""
    shown = subprocess.run(["ctest", "--preset", preset, "--show-only=json-v1"], cwd=root, capture_output=True,
                           text=True, check=True)
    names = {}
    for test in json.loads(shown.stdout).get("tests", []):
        command = test.get("command") or []
        words = [w for w in command[1:] if not w.startswith("--grace=")]
        workdir = ""
        for prop in test.get("properties", []):
            if prop.get("name") == "WORKING_DIRECTORY":
                workdir = prop.get("value", "")
        key = (workdir, " ".join(words).replace("\n", " ").replace("\t", " "))
        names.setdefault(key, []).append(test["name"])
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-j", "--jobs", type=int, default=0, help="ctest's jobs (default: 3 a core, as scripts/test.sh)")
    parser.add_argument("--preset", default="ci")
    parser.add_argument("--top", type=int, default=40, help="rows shown, largest CPU first")
    parser.add_argument("--out", default="", help="file for every row, tab-separated")
    parser.add_argument("ctest", nargs="*", help="further ctest arguments (after --)")
    args = parser.parse_args()

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cores = len(os.sched_getaffinity(0))
    jobs = args.jobs or 3 * cores
    loads = []
    done = threading.Event()

    def sample():
        while True:
            with open("/proc/loadavg", encoding="ascii") as f:
                loads.append(float(f.read().split()[0]))
            if done.wait(10):
                return

    # The listing as ctest starts it: a configure during the run (a journey's
    # build) may regroup the suites of the listing read afterwards.
    names = tests_by_command(args.preset, root)
    with tempfile.TemporaryDirectory(prefix="hm-test-costs-") as tmp:
        log = os.path.join(tmp, "usage")
        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        start = time.monotonic()
        ran = subprocess.run(["ctest", "--preset", args.preset, "-j", str(jobs)] + args.ctest, cwd=root,
                             env={**os.environ, "HM_TEST_USAGE_LOG": log})
        wall = time.monotonic() - start
        done.set()
        sampler.join()
        lines = open(log, encoding="utf-8", errors="replace").read().splitlines() if os.path.exists(log) else []

    # A listing writes CTest's log of the run anew: the run's (every test's
    # output) is kept.
    last_test = os.path.join(root, "build", args.preset, "Testing", "Temporary", "LastTest.log")
    kept = open(last_test, "rb").read() if os.path.exists(last_test) else None
    for key, found in tests_by_command(args.preset, root).items():
        names.setdefault(key, found)
    if kept is not None:
        with open(last_test, "wb") as f:
            f.write(kept)
    rows = []
    for line in lines:
        parts = line.split("\t", 4)
        if len(parts) != 5:
            continue
        seconds, user, system, workdir, command = parts
        candidates = names.get((workdir, command)) or ["? " + command]
        rows.append((float(user) + float(system), float(seconds), float(user), float(system), candidates[0]))
    rows.sort(reverse=True)
    cpu = sum(r[0] for r in rows)
    print(f"\n{'cpu s':>9} {'wall s':>8} {'cpu/wall':>8}  test")
    for r in rows[: args.top]:
        print(f"{r[0]:9.1f} {r[1]:8.1f} {r[0] / max(r[1], 1e-3):8.2f}  {r[4]}")
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            for r in rows:
                f.write(f"{r[4]}\t{r[1]:.3f}\t{r[2]:.3f}\t{r[3]:.3f}\n")
    print(f"\n{len(rows)} tests; CPU {cpu:.0f} s, over {cores} cores at least {cpu / cores:.0f} s;"
          f" ctest -j {jobs} took {wall:.0f} s; load {min(loads, default=0):.1f}-{max(loads, default=0):.1f}")
    return ran.returncode


if __name__ == "__main__":
    sys.exit(main())
