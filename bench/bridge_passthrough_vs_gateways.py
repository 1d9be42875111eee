#!/usr/bin/env python3
"""What the bridge's same-format passthrough adds to a model call, beside two
Node.js gateways doing the same job, all against one fake provider in one run:

- direct: wrk straight to the fake provider (nginx answering a fixed chat
  completion), the floor every gateway stands on;
- ours: the release service's "/hm/bridge/..." and "/hm/local-api/..." routes
  of a profile whose OpenAI chat base address is the fake;
- @portkey-ai/gateway and @musistudio/llms, pinned in bench/peers and
  installed there by this script (npm ci), each started and stopped by its pid.

Run after `cmake --preset release && cmake --build --preset release --target
hollowmere-desktop`:

    python3 bench/bridge_passthrough_vs_gateways.py [--build build/release] [--rounds 3]

Everything runs inside a network namespace of the bench's own (portkey listens
on every interface, and the service's port is fixed): nothing is reachable
from outside, and no other run's service on 127.0.0.1:12358 is disturbed.

Figures: the added latency at p50 and p99 (one connection, the gateway's
latency less the direct one), and the throughput at 64 connections over the
direct one; each is the median of --rounds interleaved rounds, printed with
the load average beside it. The goal for ours is under 20 us added at p50.
"""

import argparse
import hashlib
import http.client
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from service_vs_references import PORT, ROOT, Service, free_port, load, start_nginx  # noqa: E402

PEERS = ROOT / "bench" / "peers"
PROFILE = "fake"

# What the fake provider answers: a whole chat completion, as a provider would.
ANSWER = json.dumps(
    {
        "id": "chatcmpl-bench",
        "object": "chat.completion",
        "created": 0,
        "model": "m",
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "hi"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": 2},
    },
    separators=(",", ":"),
)
REQUEST = json.dumps({"model": "m", "messages": [{"role": "user", "content": "hi"}]}, separators=(",", ":"))


def single_quoted(text: str) -> str:
    """A string literal for Lua and nginx alike."""
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def install_peers():
    """npm ci in bench/peers when it is missing or its lock changed (the set-up script's stamp)."""
    stamp = PEERS / "node_modules" / ".hm-lock.sha256"
    want = hashlib.sha256((PEERS / "package-lock.json").read_bytes()).hexdigest()
    if stamp.exists() and stamp.read_text().strip() == want:
        return
    print("installing the gateways: npm ci in bench/peers", flush=True)
    subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund"], cwd=PEERS, check=True,
                   stdout=subprocess.DEVNULL)
    stamp.write_text(want + "\n")


class FakeProvider:
    """nginx answering every POST of a chat completion with the same one."""

    def __init__(self, root: Path):
        self.port = free_port()
        # Only the provider's own path answers, so that a gateway sending elsewhere fails the bench.
        answer = single_quoted(ANSWER)
        self.proc = start_nginx(
            root, self.port,
            f"keepalive_requests 1000000; location = /v1/chat/completions {{ return 200 {answer}; }} "
            "location / { return 404; }")

    def close(self):
        stop(self.proc)


def stop(proc: subprocess.Popen):
    """Ends one process this bench started, by its pid."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def wait_post(target: "Target", deadline: float):
    """Until a POST of the request answers 200: the target is up and set right."""
    port, path = target.port, target.path
    last = ""
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            c.request("POST", path, body=target.body, headers={"Content-Type": "application/json", **target.headers})
            r = c.getresponse()
            body = r.read()
            if r.status == 200 and json.loads(body).get("choices"):
                return
            last = f"{r.status} {body[:300]!r}"
        except (OSError, ValueError) as e:
            last = str(e)
        time.sleep(0.1)
    raise RuntimeError(f"POST {path} on port {port} never answered the completion: {last}")


LLMS_SERVER = r"""
const mod = require(process.argv[2]);
const Server = mod.default || mod;
const [port, upstream] = [Number(process.argv[3]), process.argv[4]];
new Server({
  initialConfig: {
    providers: [{name: 'fake', api_base_url: upstream, api_key: 'sk-bench', models: ['m']}],
    HOST: '127.0.0.1',
    PORT: port,
  },
  logger: false,
}).start();
"""


@dataclass
class Target:
    """Where one measured POST goes."""

    port: int
    path: str
    headers: dict = field(default_factory=dict)
    body: str = REQUEST
    proc: subprocess.Popen = None  # a gateway this bench started


def start_gateways(root: Path, fake: FakeProvider) -> dict:
    """The two gateways, started, and how each is called."""
    modules = PEERS / "node_modules"
    portkey_port = free_port()
    portkey = subprocess.Popen(
        ["node", str(modules / "@portkey-ai/gateway/build/start-server.js"), f"--port={portkey_port}", "--headless"],
        cwd=PEERS, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    script = root / "llms-server.cjs"
    script.write_text(LLMS_SERVER)
    llms_port = free_port()
    llms = subprocess.Popen(
        ["node", str(script), str(modules / "@musistudio/llms"), str(llms_port),
         f"http://127.0.0.1:{fake.port}/v1/chat/completions"],
        cwd=PEERS, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {
        "portkey 1.15.2": Target(portkey_port, "/v1/chat/completions",
                                 {"x-portkey-provider": "openai",
                                  "x-portkey-custom-host": f"http://127.0.0.1:{fake.port}/v1",
                                  "Authorization": "Bearer sk-bench"}, proc=portkey),
        # The provider is chosen by the model's "<provider>," prefix; the body is otherwise the same.
        "llms 1.0.53": Target(llms_port, "/v1/chat/completions",
                              body=REQUEST.replace('"model":"m"', '"model":"fake,m"'), proc=llms),
    }


def store_profile(data: Path, fake: FakeProvider):
    profiles = data / "profiles"
    profiles.mkdir(parents=True, exist_ok=True, mode=0o700)
    profile = {
        "id": PROFILE,
        "label": "bench fake provider",
        "provider": "custom",
        "auth_mode": "api_key",
        "credentials": {"api_key": "sk-bench"},
        "api_configs": {"openai-chat": {"enabled": True, "base_url": f"http://127.0.0.1:{fake.port}"}},
    }
    path = profiles / f"{PROFILE}.json"
    path.write_text(json.dumps(profile, indent=2))
    path.chmod(0o600)


WRK_SCRIPT = """
wrk.method = "POST"
wrk.body = {body}
wrk.headers["Content-Type"] = "application/json"
"""


def wrk_script(root: Path, number: int, body: str) -> Path:
    path = root / f"post-{number}.lua"
    path.write_text(WRK_SCRIPT.format(body=single_quoted(body)))
    return path


def to_us(text: str) -> float:
    for unit, scale in (("us", 1.0), ("ms", 1e3), ("s", 1e6)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * scale
    raise ValueError(text)


def wrk(target: Target, script: Path, connections: int, seconds: int) -> dict:
    port, path, headers = target.port, target.path, target.headers
    threads = 1 if connections == 1 else 2
    # A slow gateway's answer counts as slow, not as lost.
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency", "--timeout", "30s",
           "-s", str(script)]
    for k, v in headers.items():
        cmd += ["-H", f"{k}: {v}"]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    # A rate of refusals measures nothing.
    if "Non-2xx or 3xx responses" in out or "Socket errors" in out:
        raise RuntimeError(f"wrk on port {port}{path} got errors:\n" + out)
    result = {}
    in_distribution = False
    for line in out.splitlines():
        words = line.split()
        if line.startswith("  Latency Distribution"):
            in_distribution = True
        elif in_distribution and len(words) == 2 and words[0] in ("50%", "99%"):
            result["p" + words[0][:-1]] = to_us(words[1])
        elif line.startswith("Requests/sec:"):
            result["rate"] = float(words[1])
    if set(result) != {"p50", "p99", "rate"}:
        raise RuntimeError("wrk printed no figures:\n" + out)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=ROOT / "build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5, help="each wrk run")
    parser.add_argument("--connections", type=int, default=64, help="for the throughput")
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    desktop = args.build.resolve() / "desktop/hollowmere-desktop"
    if not args.in_namespace:
        if not desktop.exists():
            sys.exit(f"{desktop} is missing: cmake --build --preset release --target hollowmere-desktop")
        for tool in ("wrk", "nginx", "node", "npm", "Xvfb", "dbus-run-session", "unshare", "ip"):
            if not shutil.which(tool):
                sys.exit(f"{tool} is missing: scripts/setup.sh installs it")
        install_peers()
        unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
        argv = [sys.executable, str(Path(__file__).resolve()), "--in-namespace", "--build", str(args.build.resolve()),
                "--rounds", str(args.rounds), "--seconds", str(args.seconds), "--connections", str(args.connections)]
        sys.exit(subprocess.run(unshare + argv).returncode)

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    print(f"bridge_passthrough_vs_gateways: {desktop} [{load()}]", flush=True)
    root = Path(tempfile.mkdtemp(prefix="hm-bench-bridge-"))
    service = Service(desktop, root / "data")
    fake = None
    gateways = {}
    try:
        fake = FakeProvider(root / "nginx")
        store_profile(root / "data", fake)
        service.start_display()
        service.start()
        bridge_key = json.loads((root / "data" / "auth.json").read_text())["bridge_token"]
        ours_headers = {"Authorization": "Bearer " + bridge_key}
        gateways = start_gateways(root, fake)

        targets = {
            "direct": Target(fake.port, "/v1/chat/completions"),
            "ours /hm/bridge": Target(PORT, f"/hm/bridge/{PROFILE}/openai-chat/v1/chat/completions", ours_headers),
            "ours /hm/local-api": Target(
                PORT, f"/hm/local-api/{PROFILE}/codex-openai-chat/openai-chat/v1/chat/completions", ours_headers),
            **gateways,
        }
        scripts = {name: wrk_script(root, i, t.body) for i, (name, t) in enumerate(targets.items())}
        deadline = time.monotonic() + 60
        for name, target in targets.items():
            wait_post(target, deadline)
            # Warm-up: connections, caches, and the JIT of the Node.js gateways.
            wrk(target, scripts[name], 8, 2)

        samples = {name: {"p50": [], "p99": [], "rate": []} for name in targets}
        loads = []
        for _ in range(args.rounds):
            for name, target in targets.items():
                one = wrk(target, scripts[name], 1, args.seconds)
                many = wrk(target, scripts[name], args.connections, args.seconds)
                samples[name]["p50"].append(one["p50"])
                samples[name]["p99"].append(one["p99"])
                samples[name]["rate"].append(many["rate"])
            loads.append(load())
        report(samples, args, loads)
    finally:
        for gateway in gateways.values():
            stop(gateway.proc)
        if fake:
            fake.close()
        service.close()
        shutil.rmtree(root, ignore_errors=True)


def report(samples: dict, args, loads: list):
    med = {name: {k: statistics.median(v) for k, v in s.items()} for name, s in samples.items()}
    direct = med["direct"]
    print(f"\nlatency at 1 connection, throughput at {args.connections} connections; medians of {args.rounds} rounds "
          f"of {args.seconds} s each")
    print(f"{'target':<20} {'p50 us':>9} {'p99 us':>9} {'+p50 us':>9} {'+p99 us':>9} {'req/s':>10} {'x direct':>9}")
    for name, m in med.items():
        added50 = m["p50"] - direct["p50"]
        added99 = m["p99"] - direct["p99"]
        print(f"{name:<20} {m['p50']:>9.1f} {m['p99']:>9.1f} {added50:>9.1f} {added99:>9.1f} {m['rate']:>10.0f} "
              f"{m['rate'] / direct['rate']:>9.3f}")
    print("\nours beside each gateway (added latency: below 1 is ours ahead; throughput: above 1 is ours ahead)")
    for ours in (n for n in med if n.startswith("ours")):
        for gw in (n for n in med if not n.startswith("ours") and n != "direct"):
            a50 = (med[ours]["p50"] - direct["p50"]) / max(med[gw]["p50"] - direct["p50"], 1e-9)
            a99 = (med[ours]["p99"] - direct["p99"]) / max(med[gw]["p99"] - direct["p99"], 1e-9)
            rate = med[ours]["rate"] / med[gw]["rate"]
            print(f"{ours:<20} / {gw:<16} added p50 {a50:6.3f}  added p99 {a99:6.3f}  throughput {rate:7.2f}")
    for ours in (n for n in med if n.startswith("ours")):
        added = med[ours]["p50"] - direct["p50"]
        print(f"{ours}: {added:.1f} us added at p50 (goal under 20 us): {'met' if added < 20 else 'not met'}")
    print(f"load after each round: {'; '.join(loads)}")


if __name__ == "__main__":
    main()
