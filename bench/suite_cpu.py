#!/usr/bin/env python3
"""The CPU each CTest test of a build takes, its children's included.

Runs every test CTest lists (`ctest --show-only=json-v1`) once, with its
command, working directory, environment and resource locks as CTest would,
a few at a time, and reads each one's CPU from wait4: a test's program and
every child it reaped. Prints one line a test, then the sum by suite, largest
first; --csv keeps the lines for a later comparison.

  bench/suite_cpu.py --build build/ci -j 4 [-R regex] [--csv out.csv]

A child a test leaves to its own reaper (a daemon, a tmux server) is not
counted; the suite's whole CPU is better read from ctest's own run under
/usr/bin/time.
"""

import argparse
import csv
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time


def tests_of(build, regex, exclude):
    listing = subprocess.run(["ctest", "--test-dir", build, "--show-only=json-v1"], capture_output=True, text=True,
                             check=True)
    tests = []
    for test in json.loads(listing.stdout)["tests"]:
        name = test["name"]
        if regex and not re.search(regex, name):
            continue
        if exclude and re.search(exclude, name):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        if props.get("DISABLED") or "command" not in test:
            continue
        environment = dict(os.environ)
        for entry in props.get("ENVIRONMENT", []):
            key, _, value = entry.partition("=")
            environment[key] = value
        tests.append({
            "name": name,
            "command": test["command"],
            "cwd": props.get("WORKING_DIRECTORY", build),
            "env": environment,
            "locks": sorted(props.get("RESOURCE_LOCK", [])),
            "timeout": float(props.get("TIMEOUT", 1500)),
            "skip": int(props.get("SKIP_RETURN_CODE", -1)),
        })
    return tests


def run(test):
    start = time.monotonic()
    child = subprocess.Popen(test["command"], cwd=test["cwd"], env=test["env"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    timer = threading.Timer(test["timeout"], lambda: os.killpg(child.pid, signal.SIGKILL))
    timer.start()
    _, status, usage = os.wait4(child.pid, 0)
    timer.cancel()
    child.returncode = os.waitstatus_to_exitcode(status)
    code = child.returncode
    outcome = "passed" if code == 0 else "skipped" if code == test["skip"] else f"failed({code})"
    return time.monotonic() - start, usage.ru_utime, usage.ru_stime, outcome


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default="build/ci")
    parser.add_argument("-j", type=int, default=4)
    parser.add_argument("-R", dest="regex", default="")
    parser.add_argument("-E", dest="exclude", default="")
    parser.add_argument("--csv", default="")
    args = parser.parse_args()

    pending = tests_of(args.build, args.regex, args.exclude)
    held = set()
    results = []
    lock = threading.Condition()

    def worker():
        while True:
            with lock:
                while True:
                    if not pending:
                        return
                    test = next((t for t in pending if not held.intersection(t["locks"])), None)
                    if test:
                        break
                    lock.wait()
                pending.remove(test)
                held.update(test["locks"])
            wall, user, system, outcome = run(test)
            with lock:
                held.difference_update(test["locks"])
                results.append((test["name"], wall, user, system, outcome))
                print(f"{user + system:8.2f} CPU-s {wall:8.2f} s  {outcome:10} {test['name']}", flush=True)
                lock.notify_all()

    workers = [threading.Thread(target=worker) for _ in range(args.j)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()

    if args.csv:
        with open(args.csv, "w", newline="", encoding="utf-8") as f:
            out = csv.writer(f)
            out.writerow(["name", "wall", "user", "system", "outcome"])
            out.writerows(results)
    suites = {}
    for name, wall, user, system, _ in results:
        suite = name.split(".", 1)[0]
        total = suites.setdefault(suite, [0.0, 0.0, 0])
        total[0] += user + system
        total[1] += wall
        total[2] += 1
    print("\nby suite (CPU-s, wall s, tests):")
    for suite, (cpu, wall, count) in sorted(suites.items(), key=lambda item: -item[1][0])[:40]:
        print(f"{cpu:9.2f} {wall:9.2f} {count:5} {suite}")
    cpu = sum(r[2] + r[3] for r in results)
    print(f"\nall: {cpu:.1f} CPU-s ({sum(r[2] for r in results):.1f} user, {sum(r[3] for r in results):.1f} system)"
          f" in {len(results)} tests, {sum(1 for r in results if r[4].startswith('failed'))} failed")


if __name__ == "__main__":
    sys.exit(main())
