#!/usr/bin/env python3
"""Two builds of api_bridge_route_bench, one against the other in one run.

    api_bridge_route_ab.py <before program> <after program> [rounds]

Each round runs both programs, the one that goes first taking turns, so that a
change of the machine's load falls on both alike. For each case it prints the
medians over the rounds of the service thread's instructions and CPU time per
request, and of the wall time per request, for each build, with the ratio
after/before (below 1 is the after build ahead), and the machine's load (the
one-minute average, lowest and highest seen at the rounds' starts).
"""

import re
import os
import statistics
import subprocess
import sys


CASES = ("AnthropicPassedThrough", "AnthropicToChat", "ChatPassedThrough", "ChatToAnthropic",
         "GeminiPassedThrough", "GeminiToChat")
FIGURE = re.compile(r"(instructions|cpu_us|wall_us)=([0-9.]+)(k?)")


def run(program):
    # The service writes lines of its own to the standard output: each case
    # runs alone and its row of the table is read.
    figures = {}
    for case in CASES:
        row = None
        for _ in range(3):
            out = subprocess.run([program, f"--benchmark_filter=BM_Route/{case}/"], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, text=True).stdout
            row = next((line for line in out.splitlines() if line.startswith(f"BM_Route/{case}/")), None)
            if row:
                break
        if row is None:
            raise SystemExit(f"{program}: no figures for {case}")
        figures[case] = {k: float(v) * (1000 if unit else 1) for k, v, unit in FIGURE.findall(row)}
    return figures


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    before, after = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    seen = {"before": [], "after": []}
    loads = []
    for r in range(rounds):
        loads.append(os.getloadavg()[0])
        order = [("before", before), ("after", after)]
        if r % 2:
            order.reverse()
        for label, program in order:
            seen[label].append(run(program))
    cases = seen["before"][0].keys()
    print(f"{rounds} rounds, load {min(loads):.1f}-{max(loads):.1f} on {os.cpu_count()} cores")
    print(f"{'case':<24} {'figure':<13} {'before':>12} {'after':>12} {'after/before':>13}")
    for case in cases:
        for figure in ("instructions", "cpu_us", "wall_us"):
            b = statistics.median(run_[case][figure] for run_ in seen["before"])
            a = statistics.median(run_[case][figure] for run_ in seen["after"])
            print(f"{case:<24} {figure:<13} {b:>12.1f} {a:>12.1f} {a / b if b else float('nan'):>13.3f}")


if __name__ == "__main__":
    main()
