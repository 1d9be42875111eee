#!/usr/bin/env python3
"""Writes the CTest file of one GoogleTest program: one test per case or suite.

Run by CTest before the tests (see hm_register_gtests in HmTargets.cmake).

--mode together (the default build's): each suite becomes one CTest test,
named "<suite>.*", that runs the program with --hm_suite=<suite> --hm_together:
its cases run one after another in that one process, as GoogleTest runs them.
A suite named in the --fresh list (cmake/hm_fresh_process_suites.txt) has
cases that need a process of their own: each of its cases is a test of its
own, as with --mode cases.

--mode forked: each suite becomes one CTest test that runs the program with
--hm_suite=<suite>; the program then runs every case of it in a process of
its own, forked from that start (core/tests/runner/main.cpp).

In both, a suite of more than --max-cases cases is split into shares named
"<suite>.*:<k>/<n>", so that CTest can still spread a long suite over the
cores; so is (with --costs) a suite that the record times over --long
seconds, into as many shares as it took --long seconds, one case at least
each: the longest tests bound the suite's end, and a suite's cases share no
state (each fixture makes its own home, ports and children), so its shares
run side by side. Each share is given its part of the suite's recorded time
as its COST, by which CTest orders its start (CTest's record does not time a
test that has a COST of its own). Disabled cases are listed one by one as disabled tests, as GoogleTest's
own discovery lists them.

--costs (with --mode together): CTest's record of test times
(tests/ctest-costs.txt). The suites it times under --short seconds are run
several to a process, in the program's order, as long as their times add up
to at most --bundle seconds: a CTest test named "<program>:<first>..<last>"
that runs the program with --hm_suite=<first>,...,<last> --hm_together. Such
a suite's cases take less time than the program's start and end under the
sanitizers. A suite the record does not know (a new one) keeps its own test
until a refreshed record times it.

--mode cases: every case is a test of its own, named "<suite>.<case>",
started afresh.
"""

import argparse
import math
import os
import subprocess
import sys


def bracket(text):
    """A CMake bracket argument holding text as it is."""
    eq = ""
    while f"]{eq}]" in text:
        eq += "="
    return f"[{eq}[{text}]{eq}]"


def list_cases(command, workdir, timeout):
    listing = subprocess.Popen(command + ["--gtest_list_tests"], cwd=workdir, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, errors="replace")
    try:
        stdout, stderr = listing.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        # SIGTERM, which the launcher passes on to what it started; a SIGKILL
        # would leave the program running.
        listing.terminate()
        try:
            listing.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            listing.kill()
            listing.communicate()
        sys.exit(f"listing the cases did not end within {timeout:g} s: {' '.join(command)}")
    if listing.returncode != 0:
        sys.exit(f"listing the cases failed ({listing.returncode}): {' '.join(command)}\n{stdout}{stderr}")
    suites = []
    for line in stdout.splitlines():
        if not line.strip():
            continue
        # Names are identifiers (with "/" and a number for typed and
        # parameterised ones); what follows two spaces is a comment.
        token = line.split()[0]
        if not line.startswith(" "):
            if not token.endswith("."):
                continue  # a line of the program's own start-up
            suites.append((token[:-1], []))
        elif suites:
            suites[-1][1].append(token)
    return suites


def read_fresh(path):
    """Suite names, one a line; what follows "#" is the reason."""
    if not path:
        return set()
    names = set()
    with open(path, encoding="utf-8") as f:
        for line in f:
            name = line.split("#", 1)[0].strip()
            if name:
                names.add(name)
    return names


def read_costs(path):
    """Seconds a test took, by test name, from CTest's record (up to "---")."""
    costs = {}
    if not path or not os.path.exists(path):
        return costs
    with open(path, encoding="utf-8") as f:
        for line in f:
            if line.startswith("---"):
                break
            parts = line.split()
            if len(parts) >= 3:
                try:
                    costs[parts[0]] = float(parts[2])
                except ValueError:
                    pass
    return costs


def bundles_of(short, limit):
    """Consecutive runs of (suite, seconds), each adding up to at most limit."""
    runs, current, total = [], [], 0.0
    for suite, seconds in short:
        if current and total + seconds > limit:
            runs.append(current)
            current, total = [], 0.0
        current.append(suite)
        total += seconds
    if current:
        runs.append(current)
    return runs


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["cases", "forked", "together"], default="together")
    parser.add_argument("--fresh", default="", help="file naming the suites whose cases each need a fresh process")
    parser.add_argument("--program", required=True)
    parser.add_argument("--executor", default="", help="the launcher's words, separated by ';'")
    parser.add_argument("--workdir", required=True)
    parser.add_argument("--out", required=True)
    # A listing is a start of the program, which on a loaded machine under
    # the sanitizers has taken over a minute; only a hung one is cut off.
    parser.add_argument("--timeout", type=float, default=300, help="seconds the listing of the cases may take")
    parser.add_argument("--case-timeout", type=int, default=300)
    parser.add_argument("--max-cases", type=int, default=40)
    parser.add_argument("--properties", default="", help="further test properties: name;value;...")
    parser.add_argument("--costs", default="", help="CTest's record of test times; its short suites share a process")
    parser.add_argument("--short", type=float, default=1.0, help="seconds under which a suite counts as short")
    parser.add_argument("--bundle", type=float, default=5.0, help="seconds the short suites of one process add up to")
    parser.add_argument("--long", type=float, default=0, help="seconds over which a suite is split into shares (0: never)")
    args = parser.parse_args()

    executor = [w for w in args.executor.split(";") if w] if args.executor else []
    program = executor + [args.program]
    fresh = read_fresh(args.fresh) if args.mode == "together" else set()
    properties = [p for p in args.properties.split(";")] if args.properties else []

    lines = []

    def add(name, command, props):
        lines.append(f"add_test({bracket(name)} {' '.join(bracket(w) for w in command)})")
        # The program's name as a label: `ctest -L hm_server_tests` runs its tests.
        props = ["WORKING_DIRECTORY", args.workdir, "LABELS", os.path.basename(args.program)] + props + properties
        lines.append(f"set_tests_properties({bracket(name)} PROPERTIES {' '.join(bracket(p) for p in props)})")

    costs = read_costs(args.costs) if args.mode == "together" else {}
    short = []  # (suite, seconds, cases) of the program's short suites, in its order

    for suite, cases in list_cases(program, args.workdir, args.timeout):
        pretty_suite = suite[len("DISABLED_"):] if suite.startswith("DISABLED_") else suite
        enabled = []
        for case in cases:
            if suite.startswith("DISABLED_") or case.startswith("DISABLED_"):
                pretty_case = case[len("DISABLED_"):] if case.startswith("DISABLED_") else case
                add(f"{pretty_suite}.{pretty_case}",
                    program + [f"--gtest_filter={suite}.{case}", "--gtest_also_run_disabled_tests"],
                    ["DISABLED", "TRUE"])
            else:
                enabled.append(case)
        if not enabled:
            continue
        if args.mode == "cases" or suite in fresh:
            for case in enabled:
                add(f"{suite}.{case}", program + [f"--hm_case={suite}.{case}", f"--hm_case_timeout={args.case_timeout}"],
                    ["SKIP_RETURN_CODE", "77", "TIMEOUT", str(args.case_timeout + 60)])
            continue
        shares = max(1, math.ceil(len(enabled) / args.max_cases))
        seconds = costs.get(f"{suite}.*")
        if shares == 1 and seconds is not None and seconds < args.short:
            short.append((suite, seconds, len(enabled)))
            continue
        if seconds is not None and args.long > 0 and seconds > args.long:
            shares = max(shares, min(len(enabled), math.ceil(seconds / args.long)))
        for k in range(1, shares + 1):
            name = f"{suite}.*" if shares == 1 else f"{suite}.*:{k}/{shares}"
            count = sum(1 for i in range(len(enabled)) if i * shares // len(enabled) == k - 1)
            command = program + [f"--hm_suite={suite}", f"--hm_case_timeout={args.case_timeout}"]
            if args.mode == "together":
                command.append("--hm_together")
            if shares > 1:
                command.append(f"--hm_chunk={k}/{shares}")
            # Each case has its own limit; the suite's is what its cases may
            # take together.
            props = ["SKIP_RETURN_CODE", "77", "TIMEOUT", str(count * args.case_timeout + 60)]
            if shares > 1 and seconds is not None:
                props += ["COST", f"{seconds * count / len(enabled):.1f}"]
            add(name, command, props)

    count_of = {suite: count for suite, _, count in short}
    for run in bundles_of([(suite, seconds) for suite, seconds, _ in short], args.bundle):
        count = sum(count_of[suite] for suite in run)
        name = f"{run[0]}.*" if len(run) == 1 else f"{os.path.basename(args.program)}:{run[0]}..{run[-1]}"
        command = program + [f"--hm_suite={','.join(run)}", f"--hm_case_timeout={args.case_timeout}", "--hm_together"]
        add(name, command, ["SKIP_RETURN_CODE", "77", "TIMEOUT", str(count * args.case_timeout + 60)])

    tmp = args.out + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, args.out)


if __name__ == "__main__":
    main()
