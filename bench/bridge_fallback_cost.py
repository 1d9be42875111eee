#!/usr/bin/env python3
"""What a fallback chain costs a bridged call whose first profile answers, in
one run of the release service against one fake provider (nginx):

- plain: a profile without fallbacks;
- again: another profile just like plain, the noise band: what two
  identical sides differ by in this run;
- chained: the same provider through a profile that names a fallback, which
  is never asked (the first profile answers).

Each row is a call shape: a chat client's call passed through to a chat
provider, whole and streamed (STREAM_EVENTS events), and an Anthropic
client's whole call translated for the chat provider. Every call of every
side is counted in the usage log, which the service always keeps.

Run after `cmake --preset release && cmake --build --preset release --target
hollowmere-desktop`:

    python3 bench/bridge_fallback_cost.py [--build build/release] [--rounds 6]

Inside a network namespace of the bench's own, as bridge_passthrough_vs_gateways.py.
Each round puts the sides of a shape in another order, so that every side
goes first, second and last alike. Figures: the medians of the rounds at one
connection (p50, p99) and at --connections (requests a second); again and
chained over plain for each (1.000: no difference), with the lowest and
highest of the rounds' own p50 and req/s ratios: chained costs something
only where its ratio lies outside again's; the load average after each round.
--service-cores holds the service to some cores and --client-cores wrk and
the fake provider to others, so that neither takes the other's.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bridge_passthrough_vs_gateways import (  # noqa: E402
    ANTHROPIC_REQUEST,
    STREAM_EVENTS,
    STREAM_REQUEST,
    FakeProvider,
    Target,
    anthropic_answered,
    pin,
    store_profile,
    stream_answered,
    wait_post,
    wrk,
    wrk_script,
)
from service_vs_references import PORT, ROOT, Service, load  # noqa: E402


def chain(data: Path, profile_id: str, fallback: str):
    """Names `fallback` as the profile's one fallback."""
    path = data / "profiles" / f"{profile_id}.json"
    profile = json.loads(path.read_text())
    profile["fallback_profiles"] = [fallback]
    path.write_text(json.dumps(profile, indent=2))


# The reference first; "again" is the reference's twin.
SIDES = ("plain", "again", "chained")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=ROOT / "build/release")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--seconds", type=int, default=4, help="each wrk run")
    parser.add_argument("--connections", type=int, default=32, help="for the throughput")
    parser.add_argument("--attempt-timeout", type=int, default=None,
                        help="api_bridge.fallback.attempt_timeout_seconds (0: no limit, no timer raced with the call)")
    parser.add_argument("--service-cores", default="", help="a taskset list for the service")
    parser.add_argument("--client-cores", default="", help="a taskset list for wrk and the fake provider")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    desktop = args.build.resolve() / "desktop/hollowmere-desktop"
    if not args.in_namespace:
        if not desktop.exists():
            sys.exit(f"{desktop} is missing: cmake --build --preset release --target hollowmere-desktop")
        for tool in ("wrk", "nginx", "Xvfb", "dbus-run-session", "unshare", "ip"):
            if not shutil.which(tool):
                sys.exit(f"{tool} is missing: scripts/setup.sh installs it")
        unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
        argv = [sys.executable, str(Path(__file__).resolve()), "--in-namespace", "--build", str(args.build.resolve())]
        for name in ("rounds", "seconds", "connections"):
            argv += ["--" + name, str(getattr(args, name))]
        if args.attempt_timeout is not None:
            argv += ["--attempt-timeout", str(args.attempt_timeout)]
        for name in ("service_cores", "client_cores"):
            if getattr(args, name):
                argv += ["--" + name.replace("_", "-"), getattr(args, name)]
        sys.exit(subprocess.run(unshare + argv).returncode)

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    print(f"bridge_fallback_cost: {desktop} [{load()}]", flush=True)
    root = Path(tempfile.mkdtemp(prefix="hm-bench-fallback-"))
    data = root / "data"
    service = Service(desktop, data)
    fakes = []
    try:
        whole = FakeProvider(root / "nginx", cores=args.client_cores)
        fakes.append(whole)
        sse = FakeProvider(root / "nginx-sse", streams=True, cores=args.client_cores)
        fakes.append(sse)
        for side in SIDES:
            store_profile(data, f"{side}-whole", "openai-chat", whole.port)
            store_profile(data, f"{side}-sse", "openai-chat", sse.port)
        store_profile(data, "spare", "anthropic", whole.port)
        chain(data, "chained-whole", "spare")
        chain(data, "chained-sse", "spare")
        if args.attempt_timeout is not None:
            data.mkdir(parents=True, exist_ok=True)
            (data / "settings.json").write_text(json.dumps({
                "onboarded": True, "enabled_agents": ["hm-agent"], "default_agent": "hm-agent",
                "api_bridge": {"fallback": {"attempt_timeout_seconds": args.attempt_timeout}}}))
        service.start_display()
        service.start()
        if args.service_cores:
            pin(service.pid(), args.service_cores)
        bridge_key = json.loads((data / "auth.json").read_text())["bridge_token"]
        ours = {"Authorization": "Bearer " + bridge_key}

        def route(profile: str, scope: str, tail: str) -> str:
            return f"/hm/local-api/{profile}/{scope}/openai-chat/{tail}"

        pairs = {}
        for side in SIDES:
            pairs.setdefault("chat passed through, whole", {})[side] = Target(
                PORT, route(f"{side}-whole", "codex-openai-chat", "v1/chat/completions"), ours)
            pairs.setdefault(f"chat passed through, {STREAM_EVENTS} events", {})[side] = Target(
                PORT, route(f"{side}-sse", "codex-openai-chat", "v1/chat/completions"), ours, body=STREAM_REQUEST,
                answered=stream_answered)
            pairs.setdefault("anthropic translated to chat, whole", {})[side] = Target(
                PORT, route(f"{side}-whole", "claude-anthropic", "v1/messages"), ours, body=ANTHROPIC_REQUEST,
                answered=anthropic_answered)

        scripts = {}
        deadline = time.monotonic() + 60
        for shape, sides in pairs.items():
            for side, target in sides.items():
                wait_post(target, deadline)
                scripts[(shape, side)] = wrk_script(root, f"{len(scripts)}", target.body)
                wrk(target, scripts[(shape, side)], 8, 1, args.client_cores)  # warm-up
        samples = {key: {"p50": [], "p99": [], "rate": []} for key in scripts}
        loads = []
        for n in range(args.rounds):
            order = SIDES[n % len(SIDES):] + SIDES[:n % len(SIDES)]
            for shape, sides in pairs.items():
                for side in order:
                    key = (shape, side)
                    one = wrk(sides[side], scripts[key], 1, args.seconds, args.client_cores)
                    many = wrk(sides[side], scripts[key], args.connections, args.seconds, args.client_cores)
                    samples[key]["p50"].append(one["p50"])
                    samples[key]["p99"].append(one["p99"])
                    samples[key]["rate"].append(many["rate"])
            loads.append(load())
            print(f"round {n + 1} of {args.rounds} [{loads[-1]}]", flush=True)

        med = {key: {k: statistics.median(v) for k, v in s.items()} for key, s in samples.items()}
        print(f"\nmedians of {args.rounds} alternated rounds of {args.seconds} s; p50 and p99 at 1 connection, "
              f"req/s at {args.connections}")
        print(f"{'call':<40} {'side':<8} {'p50 us':>9} {'p99 us':>9} {'req/s':>10}")
        for shape in pairs:
            for side in SIDES:
                m = med[(shape, side)]
                print(f"{shape:<40} {side:<8} {m['p50']:>9.1f} {m['p99']:>9.1f} {m['rate']:>10.0f}")
        print("\nover plain, medians (1.000: no difference; n/a where wrk measured nothing, as on an overloaded "
              "machine), and the lowest and highest of the rounds' own p50 and req/s ratios")

        def ratio(b: float, a: float) -> str:
            return f"{b / a:6.3f}" if a and b else "   n/a"

        def band(shape: str, side: str, figure: str) -> str:
            rounds = [b / a for a, b in zip(samples[(shape, "plain")][figure], samples[(shape, side)][figure]) if a and b]
            return f"{min(rounds):.3f}-{max(rounds):.3f}" if rounds else "n/a"

        for shape in pairs:
            a = med[(shape, "plain")]
            for side in SIDES[1:]:
                b = med[(shape, side)]
                print(f"{shape:<40} {side:<8} p50 {ratio(b['p50'], a['p50'])} ({band(shape, side, 'p50')})  "
                      f"p99 {ratio(b['p99'], a['p99'])}  req/s {ratio(b['rate'], a['rate'])} "
                      f"({band(shape, side, 'rate')})")
        print(f"load after each round: {'; '.join(loads)}")
    finally:
        for fake in fakes:
            fake.close()
        service.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
