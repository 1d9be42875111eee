#!/usr/bin/env python3
"""failure_digest.py <LastTest.log>: what each failed test said, in short.

CTest prints a failed test's whole output where it ends, in the middle of a
run of hundreds of tests; a reader who sees only the end of the run's output
(a CI page cut to its start and end) sees the names of the failed tests and
nothing of why. This prints, after the summary, the lines of each failed test
that say why: the test framework's failures, a sanitizer's report head, a Node
test's assertion, else the test's last lines. Bounded per test and in all.
"""

import re
import sys

PER_TEST = 16
IN_ALL = 48
WIDTH = 400

START = re.compile(r"^\d+/\d+ Testing: (.+)$")
# A line that says why, with how many lines after it belong to it.
WHY = [
    (re.compile(r": Failure$"), 12),
    (re.compile(r"==\d+==ERROR: "), 8),
    (re.compile(r"^SUMMARY: \w+Sanitizer"), 0),
    (re.compile(r"runtime error: "), 2),
    (re.compile(r"^\s*not ok \d+"), 0),
    (re.compile(r"^\s*(AssertionError|Error)( \[\w+\])?: "), 6),
    (re.compile(r"^\s*error: "), 0),
    (re.compile(r"Timeout|timed out|did not end", re.IGNORECASE), 0),
    (re.compile(r"^\[  FAILED  \] "), 0),
]
TAIL = 15


def blocks(lines):
    """(name, output lines, passed) for each test in the log."""
    name, output, inside = None, [], False
    for line in lines:
        started = START.match(line)
        if started:
            name, output, inside = started.group(1), [], False
        elif name is None:
            continue
        elif line == "Output:":
            inside = True
        elif line == "<end of output>":
            inside = False
        elif line.startswith("Test ") and line.endswith(".") and not inside:
            yield name, output, line == "Test Passed."
            name = None
        elif inside and not line.startswith("-" * 20):
            output.append(line)


def why(output):
    picked = []
    i = 0
    while i < len(output):
        for pattern, after in WHY:
            if pattern.search(output[i]):
                picked.extend(output[i : i + 1 + after])
                i += after
                break
        i += 1
    return picked if picked else output[-TAIL:]


def digest(lines):
    out = []
    for name, output, passed in blocks(lines):
        if passed:
            continue
        said = why(output)
        shown = said[:PER_TEST]
        out.append(f"--- {name}")
        out.extend(line[:WIDTH] + ("…" if len(line) > WIDTH else "") for line in shown)
        if len(said) > len(shown):
            out.append(f"    ({len(said) - len(shown)} more lines in the log)")
    if len(out) > IN_ALL:
        cut = len(out) - IN_ALL
        out = out[:IN_ALL] + [f"    ({cut} more lines in the log)"]
    return out


def main():
    if len(sys.argv) != 2:
        raise SystemExit("usage: failure_digest.py <LastTest.log>")
    try:
        with open(sys.argv[1], encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise SystemExit(f"failure_digest.py: {e}")
    out = digest(lines)
    if out:
        print("What the failed tests said (the whole output is in " + sys.argv[1] + "):")
        print("\n".join(out))


if __name__ == "__main__":
    main()
