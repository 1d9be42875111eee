#!/usr/bin/env python3
"""Where one bridged call's cost goes inside the release service: per
request (or per event of a stream), the thread switches and CPU time of each
of the service's threads, the system calls by name, and with --callgrind the
instructions by function. nginx as a plain reverse proxy in front of the same
fake is measured alike in the same run, as the reference.

Run after `cmake --preset release && cmake --build --preset release --target
hollowmere-desktop`:

    python3 bench/bridge_request_profile.py [--build build/release] [--requests 2000]
        [--call passthrough|anthropic>chat|chat>anthropic] [--stream] [--strace] [--callgrind OUT]

The calls go one after another over one kept connection (a Python client:
its own cost is outside the processes measured). --strace attaches to every
thread for the counted calls and prints `strace -c`'s table per request and a
timed trace of one call across threads; --callgrind starts the service under
valgrind's callgrind with collection off, turns it on for the counted calls
and writes the profile to OUT (read it with callgrind_annotate). Runs in a
network namespace of its own, as bench/bridge_passthrough_vs_gateways.py.
"""

import argparse
import http.client
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bridge_passthrough_vs_gateways import (  # noqa: E402
    ANTHROPIC_REQUEST, ANTHROPIC_STREAM_REQUEST, PROFILE, REQUEST, STREAM_REQUEST, FakeProvider, NginxProxy,
    children, store_profile)
from service_vs_references import PORT, Service, load, wait_answer  # noqa: E402

EVENTS = 50


def threads(pid: int) -> dict:
    """tid -> (name, switches, CPU ticks) of every thread of `pid` now."""
    out = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            name = (task / "comm").read_text().strip()
            status = dict(line.split(":", 1) for line in (task / "status").read_text().splitlines() if ":" in line)
            switches = int(status["voluntary_ctxt_switches"]) + int(status["nonvoluntary_ctxt_switches"])
            fields = (task / "stat").read_text().rsplit(")", 1)[1].split()
            out[int(task.name)] = (name, switches, int(fields[11]) + int(fields[12]))
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def settle(pid: int, timeout: float = 120):
    """Until the program spends under 2% of a core over a second: its window done starting."""
    deadline = time.monotonic() + timeout
    tick = os.sysconf("SC_CLK_TCK")
    while time.monotonic() < deadline:
        before = sum(cpu for _, _, cpu in threads(pid).values())
        time.sleep(1.0)
        if sum(cpu for _, _, cpu in threads(pid).values()) - before < 0.02 * tick:
            return
    print(f"the program never settled in {timeout:.0f} s", flush=True)


def calls(port: int, path: str, body: str, headers: dict, count: int):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    for _ in range(count):
        c.request("POST", path, body=body, headers={"Content-Type": "application/json", **headers})
        r = c.getresponse()
        answer = r.read()
        if r.status != 200:
            raise RuntimeError(f"POST {path}: {r.status} {answer[:300]!r}")
    c.close()


def per_request(pids: list, run, count: int, label: str):
    """The switches and CPU of every thread of `pids` over `run`, per call, less what each
    thread spends idle over as long again (a window's frame clock, the writers' timers)."""
    before = {pid: threads(pid) for pid in pids}
    start = time.perf_counter()
    run()
    wall = time.perf_counter() - start
    after = {pid: threads(pid) for pid in pids}
    time.sleep(wall)
    idle = {pid: threads(pid) for pid in pids}
    tick = os.sysconf("SC_CLK_TCK")
    print(f"\n{label}: {count} calls, {wall / count * 1e6:.1f} us each from the client  [{load()}]")
    print(f"  {'thread':<27} {'switches':>9} {'idle':>6} {'CPU us':>8} {'idle':>7}  (per call)")
    totals = [0, 0, 0, 0]
    rows = []
    for pid in pids:
        for tid, (name, switches, cpu) in after[pid].items():
            old = before[pid].get(tid, (name, 0, 0))
            rest = idle[pid].get(tid, (name, switches, cpu))
            d = (switches - old[1], rest[1] - switches, cpu - old[2], rest[2] - cpu)
            totals = [t + x for t, x in zip(totals, d)]
            # A thread woken less than once in fifty calls is not on the call's way.
            if d[0] * 50 >= count or d[2]:
                rows.append((d, f"{name}{' (main)' if tid == pid else ''}", tid))
    per = lambda d: (d[0] / count, d[1] / count, d[2] / tick / count * 1e6, d[3] / tick / count * 1e6)  # noqa: E731
    for d, name, tid in sorted(rows, reverse=True):
        print("  {:<18} {:>8} {:9.2f} {:6.2f} {:8.1f} {:7.1f}".format(name, tid, *per(d)))
    print("  {:<27} {:9.2f} {:6.2f} {:8.1f} {:7.1f}".format("all threads", *per(totals)))


def straced(pid: int, run, count: int, root: Path, label: str):
    """strace -c over `run`, per call; then a timed trace starts, for the caller to end."""
    tids = [t.name for t in Path(f"/proc/{pid}/task").iterdir()]
    summary = root / f"strace-c-{pid}.txt"
    attach = sum((["-p", t] for t in tids), [])
    proc = subprocess.Popen(["strace", "-c", "-f", "-o", str(summary)] + attach, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    run()
    proc.terminate()
    proc.wait()
    print(f"\n{label}: system calls per call ({count} calls):")
    for line in summary.read_text().splitlines():
        words = line.split()
        if len(words) >= 5 and words[0][0].isdigit() and words[-1] not in ("total",):
            calls_ = int(words[3])
            print(f"  {words[-1]:<20} {calls_ / count:7.2f}")
        elif words and words[-1] == "total":
            print(f"  {'total':<20} {int(words[3]) / count:7.2f}")
    trace = root / "strace-tt.txt"
    proc = subprocess.Popen(["strace", "-f", "-tt", "-T", "-o", str(trace)] + attach, stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    return proc, trace


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=Path(__file__).resolve().parent.parent / "build/release")
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--call", default="passthrough", choices=("passthrough", "anthropic>chat", "chat>anthropic"))
    parser.add_argument("--stream", action="store_true", help=f"streams of {EVENTS} events")
    parser.add_argument("--strace", action="store_true")
    parser.add_argument("--callgrind", type=Path)
    parser.add_argument("--log-filter", help="HOLLOWMERE_LOG for the service, to see what a filtered line costs "
                        "(without it, the default filter users run)")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    desktop = args.build.resolve() / "desktop/hollowmere-desktop"
    if not args.in_namespace:
        if not desktop.exists():
            sys.exit(f"{desktop} is missing")
        unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
        argv = [sys.executable, str(Path(__file__).resolve()), "--in-namespace", *sys.argv[1:]]
        if args.callgrind:
            argv[argv.index(str(args.callgrind))] = str(args.callgrind.resolve())
        sys.exit(subprocess.run(unshare + argv).returncode)

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    root = Path(tempfile.mkdtemp(prefix="hm-bench-profile-"))
    data = root / "data"
    binary = desktop
    if args.callgrind:
        binary = root / "under-callgrind.sh"
        binary.write_text(f"#!/bin/sh\nexec valgrind --tool=callgrind --instr-atstart=no "
                          f"--callgrind-out-file={args.callgrind} {desktop} \"$@\"\n")
        binary.chmod(0o755)
    service = Service(binary, data)
    if args.log_filter:
        plain_env = service.env
        service.env = lambda: {**plain_env(), "HOLLOWMERE_LOG": args.log_filter}
    fake = FakeProvider(root / "fake", streams=args.stream, events=EVENTS)
    proxy = NginxProxy(root / "proxy", fake.port, workers=1, streams=args.stream)
    try:
        store_profile(data, PROFILE, "openai-chat", fake.port)
        store_profile(data, "fake-anthropic", "anthropic", fake.port)
        service.start_display()
        try:
            service.start()
        except RuntimeError:
            # Under valgrind the start takes minutes.
            if not args.callgrind or not wait_answer(PORT, "/hm/api/service/health", time.monotonic() + 900):
                raise
        pid = service.pid() if not args.callgrind else valgrind_pid(service.proc.pid)
        token = json.loads((data / "auth.json").read_text())["bridge_token"]
        ours = {"Authorization": "Bearer " + token}
        chat, anthropic = (STREAM_REQUEST, ANTHROPIC_STREAM_REQUEST) if args.stream else (REQUEST, ANTHROPIC_REQUEST)
        path, body, direct_path = {
            "passthrough": (f"/hm/bridge/{PROFILE}/openai-chat/v1/chat/completions", chat, "/v1/chat/completions"),
            "anthropic>chat": (f"/hm/bridge/{PROFILE}/openai-chat/v1/messages", anthropic, "/v1/messages"),
            "chat>anthropic": (f"/hm/bridge/fake-anthropic/anthropic/v1/chat/completions", chat,
                               "/v1/chat/completions"),
        }[args.call]
        count = args.requests
        settle(pid)
        calls(PORT, path, body, ours, 50)
        calls(proxy.port, direct_path, body, {}, 50)
        nginx_run = lambda: calls(proxy.port, direct_path, body, {}, count)  # noqa: E731
        ours_run = lambda: calls(PORT, path, body, ours, count)  # noqa: E731
        kind = f"{args.call}{' stream of %d events' % EVENTS if args.stream else ' whole'}"
        if args.callgrind:
            subprocess.run(["callgrind_control", "-i", "on", str(pid)], check=True, stdout=subprocess.DEVNULL)
            ours_run()
            subprocess.run(["callgrind_control", "-d", str(pid)], check=True, stdout=subprocess.DEVNULL)
            subprocess.run(["callgrind_control", "-i", "off", str(pid)], check=True, stdout=subprocess.DEVNULL)
            print(f"callgrind: {count} calls of {kind} in {args.callgrind}*")
            return
        per_request([pid], ours_run, count, f"ours {kind}")
        per_request(children(proxy.proc.pid), nginx_run, count, f"nginx {kind}")
        if args.strace:
            for worker in children(proxy.proc.pid):
                tracer, _ = straced(worker, nginx_run, count, root, "nginx")
                tracer.terminate()
                tracer.wait()
            tracer, trace = straced(pid, ours_run, count, root, "ours")
            calls(PORT, path, body, ours, 3)
            tracer.terminate()
            tracer.wait()
            print(f"\na timed trace of 3 calls: {trace}")
            print(trace.read_text()[-12000:])
    finally:
        service.close()
        proxy.close()
        fake.close()


def valgrind_pid(runner: int) -> int:
    """The program under valgrind: the session bus runner's child that is not the bus."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for child in children(runner):
            if b"callgrind" in Path(f"/proc/{child}/cmdline").read_bytes():
                return child
        time.sleep(0.1)
    raise RuntimeError("no program under valgrind")


if __name__ == "__main__":
    main()
