#!/usr/bin/env python3
"""What the bridge's same-format passthrough adds to a model call, beside two
Node.js gateways doing the same job, all against one fake provider in one run:

- direct: wrk straight to the fake provider (nginx answering a fixed chat
  completion), the floor every gateway stands on;
- ours: the release service's "/hm/bridge/..." and "/hm/local-api/..." routes
  of a profile whose OpenAI chat base address is the fake;
- nginx as a plain reverse proxy in front of the fake (proxy_pass to an
  upstream of kept connections, one worker): what a lean C proxy adds on
  this machine's loopback, the reference for what is left to cut;
- @portkey-ai/gateway and @musistudio/llms, pinned in bench/peers and
  installed there by this script (npm ci), each started and stopped by its pid.

Run after `cmake --preset release && cmake --build --preset release --target
hollowmere-desktop --target hm_bench_proxy_floor`:

    python3 bench/bridge_passthrough_vs_gateways.py [--build build/release] [--rounds 3]

Everything runs inside a network namespace of the bench's own (portkey listens
on every interface, and the service's port is fixed): nothing is reachable
from outside, and no other run's service on 127.0.0.1:12358 is disturbed.

Figures: the added latency at p50 and p99 (one connection, the gateway's
latency less the direct one), and the throughput at 64 connections over the
direct one; each is the median of --rounds interleaved rounds, printed with
the load average beside it.

Then the translated calls, each direction beside the gateway that does it
(portkey turns a chat client's call into Anthropic's, llms an Anthropic
client's into chat), on the same fakes:

- whole: the added latency at p50 over a direct call of the fake's own format;
- stream throughput: events a second through streams of 1,000 events, at
  --connections, over nginx serving the same stream;
- held streams (bench/bridge_stream_fake.mjs holding each open, one event a
  second; bench/bridge_stream_clients.mjs as the clients): --streams at once,
  how many complete, the memory per open stream (no recording listener: the
  recorder is off) and the thread count before, while open and after (goal
  for ours: all complete, under 24 KiB a stream, threads flat); each of our
  two directions in a service started for it alone (after a few warm-up
  streams), --rounds times in alternating order, with the median; the one in
  the middle holds two sockets a stream, so --streams is capped at what the
  hard open-file limit allows it (a program may raise its soft limit only
  that far);
- a slow client: one stream read at 1 KB/s while the fake pushes 50 MB; the
  memory growth of the one in the middle and how much the fake could push.

The goals (the nginx row): every call of ours beside nginx as a plain reverse
proxy (two workers, kept HTTP/1.1 upstream connections, proxy_buffering off
for streams) in front of the same fakes, printed as ratios of what each adds
over the direct call: the passthrough whole and as a stream of 50 events
(p50 at most 1.0x nginx's, p99 at most 1.5x), both translations whole and
streamed (p50 at most 1.5x nginx's passthrough of the same answer), the
throughput at --connections (passthrough at least 1.0x, translated 0.8x) and
the CPU per request of the passthrough (at most 1.2x, the service's every
thread against nginx's workers). nginx and the service (all its threads, as
it started them) are held to the same two cores, wrk and the fakes to the
others; the rounds are interleaved, each in another order. Beside them, on
the same cores, bench/proxy_floor: a reverse proxy built as the service is
(Asio coroutines on two single-thread contexts, Beast) that does nothing of
the bridge's own, printed as ratios to nginx too: the stack's own share,
under which no figure of ours can go (build it with the release preset's
target hm_bench_proxy_floor).

`--only passthrough,whole,streams,held,slow,nginx` picks rows.
"""

import argparse
import hashlib
import http.client
import json
import os
import resource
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
STREAM_REQUEST = REQUEST.replace('"model":"m"', '"model":"m","stream":true')
# The same answer from an Anthropic provider, and the same call by an Anthropic client.
ANTHROPIC_ANSWER = json.dumps(
    {
        "id": "msg_bench",
        "type": "message",
        "role": "assistant",
        "model": "m",
        "content": [{"type": "text", "text": "hi"}],
        "stop_reason": "end_turn",
        "stop_sequence": None,
        "usage": {"input_tokens": 1, "output_tokens": 1},
    },
    separators=(",", ":"),
)
ANTHROPIC_REQUEST = json.dumps(
    {"model": "m", "max_tokens": 16, "messages": [{"role": "user", "content": "hi"}]}, separators=(",", ":"))
ANTHROPIC_STREAM_REQUEST = ANTHROPIC_REQUEST.replace('"model":"m"', '"model":"m","stream":true')
STREAM_EVENTS = 1000  # text events in each stream of the throughput row


def compact(value) -> str:
    return json.dumps(value, separators=(",", ":"))


def anthropic_stream(events: int) -> str:
    """A whole Messages stream whose text is `events` times "tick "."""
    def event(data):
        return f"event: {data['type']}\ndata: {compact(data)}\n\n"
    start = json.loads(ANTHROPIC_ANSWER)
    start.update(content=[], stop_reason=None)
    out = [event({"type": "message_start", "message": start}),
           event({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}})]
    out += [event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": "tick "}})] * events
    out += [event({"type": "content_block_stop", "index": 0}),
            event({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                   "usage": {"output_tokens": events}}),
            event({"type": "message_stop"})]
    return "".join(out)


def chat_stream(events: int) -> str:
    """The same stream as a chat provider sends it."""
    def chunk(delta, finish=None):
        return "data: " + compact({"id": "c1", "object": "chat.completion.chunk", "created": 0, "model": "m",
                                   "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}) + "\n\n"
    return (chunk({"role": "assistant", "content": ""}) + chunk({"content": "tick "}) * events +
            chunk({}, "stop") + "data: [DONE]\n\n")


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
    """nginx answering every POST of a chat completion or an Anthropic message
    with the same one, whole or (`streams`) as a stream of STREAM_EVENTS texts."""

    def __init__(self, root: Path, streams: bool = False, events: int = STREAM_EVENTS, cores: str = ""):
        self.port = free_port()
        if streams:
            root.mkdir(parents=True, exist_ok=True)
            (root / "chat.sse").write_text(chat_stream(events))
            (root / "anthropic.sse").write_text(anthropic_stream(events))
            # nginx serves a file only to GET; the 405 of a POST is turned into the file.
            answers = "".join(
                f"location = {path} {{ default_type text/event-stream; alias {root}/{file}; "
                "error_page 405 =200 $uri; } "
                for path, file in (("/v1/chat/completions", "chat.sse"), ("/v1/messages", "anthropic.sse")))
        else:
            answers = (f"location = /v1/chat/completions {{ return 200 {single_quoted(ANSWER)}; }} "
                       f"location = /v1/messages {{ return 200 {single_quoted(ANTHROPIC_ANSWER)}; }} ")
        # Only the provider's own paths answer, so that a gateway sending elsewhere fails the bench.
        self.proc = start_nginx(root, self.port, f"keepalive_requests 1000000; {answers}location / {{ return 404; }}",
                                cores=cores)

    def close(self):
        stop(self.proc)


class NginxProxy:
    """nginx passing every request on to `port` over kept connections, as a
    plain reverse proxy does, nothing rewritten; with `streams`, each piece is
    passed on as it comes (proxy_buffering off)."""

    def __init__(self, root: Path, port: int, workers: int = 1, cores: str = "", streams: bool = False):
        self.port = free_port()
        upstream = f"upstream fake {{ server 127.0.0.1:{port}; keepalive 64; keepalive_requests 1000000; }}"
        buffering = "proxy_buffering off; " if streams else ""
        self.proc = start_nginx(root, self.port,
                                "keepalive_requests 1000000; location / { proxy_pass http://fake; "
                                f"proxy_http_version 1.1; proxy_set_header Connection \"\"; {buffering}}}",
                                http=upstream, workers=workers, cores=cores)

    def pids(self) -> list:
        """The worker processes, which serve every request."""
        return children(self.proc.pid)

    def close(self):
        stop(self.proc)


class ProxyFloor:
    """bench/proxy_floor in front of `port`: a reverse proxy built as the service is (Asio coroutines on
    its two single-thread contexts, Beast), doing nothing of the bridge's own; what it spends beside
    nginx is the stack's own share, under any figure of ours."""

    def __init__(self, build: Path, port: int, cores: str):
        self.port = free_port()
        program = build / "bench/proxy_floor"
        if not program.exists():
            raise RuntimeError(f"{program} is missing: cmake --build --preset release --target hm_bench_proxy_floor")
        self.proc = subprocess.Popen(["taskset", "-c", cores, str(program), str(self.port), str(port)],
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "listening":
            stop(self.proc)
            raise RuntimeError(f"{program} did not start")

    def pids(self) -> list:
        return [self.proc.pid]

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
            if r.status == 200 and target.answered(body):
                return
            last = f"{r.status} {body[:300]!r}"
        except (OSError, ValueError) as e:
            last = str(e)
        time.sleep(0.1)
    raise RuntimeError(f"POST {path} on port {port} never answered the completion: {last}")


def chat_answered(body: bytes) -> bool:
    return bool(json.loads(body).get("choices"))


def anthropic_answered(body: bytes) -> bool:
    return [b.get("text") for b in json.loads(body).get("content", []) if b.get("type") == "text"] == ["hi"]


def stream_answered(body: bytes) -> bool:
    """The whole stream came through: every text, in the client's own format."""
    return body.count(b"tick") == STREAM_EVENTS


LLMS_SERVER = r"""
const mod = require(process.argv[2]);
const Server = mod.default || mod;
const [port, upstreams] = [Number(process.argv[3]), JSON.parse(process.argv[4])];
new Server({
  initialConfig: {
    providers: Object.entries(upstreams).map(([name, url]) => ({name, api_base_url: url, api_key: 'sk-bench', models: ['m']})),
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
    answered: object = chat_answered  # whether an answer is the one the fake gave, in the client's format


def start_gateways(root: Path, llms_upstreams: dict) -> dict:
    """The two gateways, started, and how each is called; llms knows each of
    `llms_upstreams` (a chat completions address) as a provider of that name."""
    modules = PEERS / "node_modules"
    portkey_port = free_port()
    portkey = subprocess.Popen(
        ["node", str(modules / "@portkey-ai/gateway/build/start-server.js"), f"--port={portkey_port}", "--headless"],
        cwd=PEERS, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    script = root / "llms-server.cjs"
    script.write_text(LLMS_SERVER)
    llms_port = free_port()
    llms = subprocess.Popen(
        ["node", str(script), str(modules / "@musistudio/llms"), str(llms_port), json.dumps(llms_upstreams)],
        cwd=PEERS, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return {
        "portkey 1.15.2": Target(portkey_port, "/v1/chat/completions", portkey_headers("openai", llms_upstreams["fake"]),
                                 proc=portkey),
        # The provider is chosen by the model's "<provider>," prefix; the body is otherwise the same.
        "llms 1.0.53": Target(llms_port, "/v1/chat/completions", body=with_model(REQUEST, "fake,m"), proc=llms),
    }


def portkey_headers(provider: str, upstream: str) -> dict:
    """portkey's own headers for a provider at `upstream` (any address on its host)."""
    host = upstream.split("/v1/")[0] + "/v1"
    return {"x-portkey-provider": provider, "x-portkey-custom-host": host, "Authorization": "Bearer sk-bench"}


def with_model(body: str, model: str) -> str:
    return body.replace('"model":"m"', f'"model":"{model}"', 1)


def store_profile(data: Path, profile_id: str, kind: str, port: int):
    """A profile whose `kind` API is the fake on `port`."""
    profiles = data / "profiles"
    profiles.mkdir(parents=True, exist_ok=True, mode=0o700)
    profile = {
        "id": profile_id,
        "label": "bench fake provider",
        "provider": "custom",
        "auth_mode": "api_key",
        "credentials": {"api_key": "sk-bench"},
        "api_configs": {kind: {"enabled": True, "base_url": f"http://127.0.0.1:{port}"}},
    }
    path = profiles / f"{profile_id}.json"
    path.write_text(json.dumps(profile, indent=2))
    path.chmod(0o600)


WRK_SCRIPT = """
wrk.method = "POST"
wrk.body = {body}
wrk.headers["Content-Type"] = "application/json"
"""


def wrk_script(root: Path, number: str, body: str) -> Path:
    path = root / f"post-{number}.lua"
    path.write_text(WRK_SCRIPT.format(body=single_quoted(body)))
    return path


def to_us(text: str) -> float:
    for unit, scale in (("us", 1.0), ("ms", 1e3), ("s", 1e6)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * scale
    raise ValueError(text)


def wrk(target: Target, script: Path, connections: int, seconds: int, cores: str = "") -> dict:
    port, path, headers = target.port, target.path, target.headers
    threads = 1 if connections == 1 else 2
    # A slow gateway's answer counts as slow, not as lost.
    cmd = (["taskset", "-c", cores] if cores else []) + ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency", "--timeout", "30s",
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
        elif len(words) > 2 and words[1] == "requests" and words[2] == "in":
            result["requests"] = int(words[0])
    if set(result) != {"p50", "p99", "rate", "requests"}:
        raise RuntimeError("wrk printed no figures:\n" + out)
    return result


ROWS = ("passthrough", "whole", "streams", "held", "slow", "nginx")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=Path, default=ROOT / "build/release")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5, help="each wrk run")
    parser.add_argument("--connections", type=int, default=64, help="for the throughput")
    parser.add_argument("--streams", type=int, default=9800, help="held open at once")
    parser.add_argument("--held-seconds", type=int, default=40, help="how long the fake holds each stream")
    parser.add_argument("--slow-seconds", type=int, default=20, help="how long the slow client reads")
    parser.add_argument("--only", default=",".join(ROWS), help="the rows to run, of " + ",".join(ROWS))
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    rows = set(args.only.split(","))
    if rows - set(ROWS):
        sys.exit(f"unknown rows: {','.join(sorted(rows - set(ROWS)))}")

    desktop = args.build.resolve() / "desktop/hollowmere-desktop"
    if not args.in_namespace:
        if not desktop.exists():
            sys.exit(f"{desktop} is missing: cmake --build --preset release --target hollowmere-desktop")
        floor = args.build.resolve() / "bench/proxy_floor"
        if "nginx" in rows and not floor.exists():
            sys.exit(f"{floor} is missing: cmake --build --preset release --target hm_bench_proxy_floor")
        for tool in ("wrk", "nginx", "node", "npm", "Xvfb", "dbus-run-session", "unshare", "ip"):
            if not shutil.which(tool):
                sys.exit(f"{tool} is missing: scripts/setup.sh installs it")
        install_peers()
        unshare = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
        argv = [sys.executable, str(Path(__file__).resolve()), "--in-namespace", "--build", str(args.build.resolve())]
        for name in ("rounds", "seconds", "connections", "streams", "held_seconds", "slow_seconds", "only"):
            argv += ["--" + name.replace("_", "-"), str(getattr(args, name))]
        sys.exit(subprocess.run(unshare + argv).returncode)

    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    print(f"bridge_passthrough_vs_gateways: {desktop} [{load()}]", flush=True)
    root = Path(tempfile.mkdtemp(prefix="hm-bench-bridge-"))
    data = root / "data"
    service = Service(desktop, data)
    fakes = []
    gateways = {}
    try:
        whole = FakeProvider(root / "nginx")
        fakes.append(whole)
        sse = FakeProvider(root / "nginx-sse", streams=True)
        fakes.append(sse)
        proxy = NginxProxy(root / "nginx-proxy", whole.port)
        fakes.append(proxy)
        if "nginx" in rows:
            cores = split_cores()
            sse50 = FakeProvider(root / "nginx-sse50", streams=True, events=NGINX_STREAM_EVENTS, cores=cores[1])
            fakes.append(sse50)
            store_profile(data, PROFILE + "-sse50", "openai-chat", sse50.port)
            store_profile(data, "fake-anthropic-sse50", "anthropic", sse50.port)
        # The Node fakes of the held and slow rows start per target; their ports are fixed now, for the profiles.
        node_ports = {name: free_port() for name in ("held-anthropic", "held-chat", "push-anthropic", "push-chat")}
        store_profile(data, PROFILE, "openai-chat", whole.port)
        store_profile(data, "fake-anthropic", "anthropic", whole.port)
        store_profile(data, "sse-anthropic", "anthropic", sse.port)
        store_profile(data, "sse-chat", "openai-chat", sse.port)
        for name, port in node_ports.items():
            store_profile(data, name, name.split("-")[1].replace("chat", "openai-chat"), port)
        service.start_display()
        service.start()
        bridge_key = json.loads((data / "auth.json").read_text())["bridge_token"]
        ours = {"Authorization": "Bearer " + bridge_key}
        chat_url = "http://127.0.0.1:{}/v1/chat/completions".format
        # The nginx row has no gateway in it.
        if rows - {"nginx"}:
            gateways = start_gateways(root, {"fake": chat_url(whole.port), "sse": chat_url(sse.port),
                                             "held": chat_url(node_ports["held-chat"]),
                                             "push": chat_url(node_ports["push-chat"])})
            portkey, llms = gateways["portkey 1.15.2"], gateways["llms 1.0.53"]
            # portkey takes its time to start on a loaded machine.
            deadline = time.monotonic() + 120
            wait_post(portkey, deadline)
            wait_post(llms, deadline)

        if "passthrough" in rows:
            targets = {
                "direct": Target(whole.port, "/v1/chat/completions"),
                "nginx proxy": Target(proxy.port, "/v1/chat/completions"),
                "ours /hm/bridge": Target(PORT, f"/hm/bridge/{PROFILE}/openai-chat/v1/chat/completions", ours),
                "ours /hm/local-api": Target(
                    PORT, f"/hm/local-api/{PROFILE}/codex-openai-chat/openai-chat/v1/chat/completions", ours),
                **gateways,
            }
            samples, loads = measure(root, targets, args)
            report(samples, args, loads)

        def translated(port: int, fake_for_portkey: int, profile_a: str, profile_c: str, request: str,
                       anthropic_request: str, llms_provider: str, answered_chat, answered_anthropic):
            """The two directions, each beside its direct call and its gateway."""
            up = f"http://127.0.0.1:{fake_for_portkey}/v1/messages"
            return {
                "direct anthropic": Target(port, "/v1/messages", body=anthropic_request, answered=answered_anthropic),
                "ours chat>anthropic": Target(PORT, f"/hm/bridge/{profile_a}/anthropic/v1/chat/completions", ours,
                                              body=request, answered=answered_chat),
                "portkey chat>anthropic": Target(portkey.port, "/v1/chat/completions",
                                                 portkey_headers("anthropic", up), body=request,
                                                 answered=answered_chat),
                "direct chat": Target(port, "/v1/chat/completions", body=request, answered=answered_chat),
                "ours anthropic>chat": Target(PORT, f"/hm/bridge/{profile_c}/openai-chat/v1/messages", ours,
                                              body=anthropic_request, answered=answered_anthropic),
                "llms anthropic>chat": Target(llms.port, "/v1/messages", body=with_model(anthropic_request,
                                                                                          llms_provider + ",m"),
                                              answered=answered_anthropic),
            }

        if "whole" in rows:
            targets = translated(whole.port, whole.port, "fake-anthropic", PROFILE, REQUEST, ANTHROPIC_REQUEST, "fake",
                                 chat_answered, anthropic_answered)
            samples, loads = measure(root, targets, args)
            report_translated("translated whole calls", samples, args, loads, events=1)
        if "streams" in rows:
            targets = translated(sse.port, sse.port, "sse-anthropic", "sse-chat", STREAM_REQUEST,
                                 ANTHROPIC_STREAM_REQUEST, "sse", stream_answered, stream_answered)
            samples, loads = measure(root, targets, args)
            report_translated(f"translated streams of {STREAM_EVENTS} events", samples, args, loads,
                              events=STREAM_EVENTS)

        if "nginx" in rows:
            bench_against_nginx(root, args, cores, service, ours, whole, sse50)
        if not {"held", "slow"} & rows:
            return
        procs = {"ours": service.pid(), "portkey": portkey.proc.pid, "llms": llms.proc.pid}

        def node_targets(kind: str):
            """(name, url, headers, body, fake's port, the one in the middle or None) of the held and slow rows."""
            a_port, c_port = node_ports[f"{kind}-anthropic"], node_ports[f"{kind}-chat"]
            local = "http://127.0.0.1:{}{}".format
            return [
                ("direct anthropic", local(a_port, "/v1/messages"), {}, ANTHROPIC_STREAM_REQUEST, a_port, None),
                ("ours chat>anthropic", local(PORT, f"/hm/bridge/{kind}-anthropic/anthropic/v1/chat/completions"),
                 ours, STREAM_REQUEST, a_port, "ours"),
                ("portkey chat>anthropic", local(portkey.port, "/v1/chat/completions"),
                 portkey_headers("anthropic", local(a_port, "/v1/messages")), STREAM_REQUEST, a_port, "portkey"),
                ("ours anthropic>chat", local(PORT, f"/hm/bridge/{kind}-chat/openai-chat/v1/messages"), ours,
                 ANTHROPIC_STREAM_REQUEST, c_port, "ours"),
                ("llms anthropic>chat", local(llms.port, "/v1/messages"), {},
                 with_model(ANTHROPIC_STREAM_REQUEST, kind + ",m"), c_port, "llms"),
            ]

        if "held" in rows:
            bench_held(root, args, node_targets("held"), procs, service, node_ports)
        if "slow" in rows:
            bench_slow(root, args, node_targets("push"), procs)
    finally:
        for gateway in gateways.values():
            stop(gateway.proc)
        for fake in fakes:
            fake.close()
        service.close()
        shutil.rmtree(root, ignore_errors=True)


def measure(root: Path, targets: dict, args):
    """wrk on each target: one connection for the latency, --connections for the rate; interleaved rounds."""
    scripts = {name: wrk_script(root, hashlib.sha1(name.encode()).hexdigest()[:8], t.body)
               for name, t in targets.items()}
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
    return samples, loads


def report_translated(title: str, samples: dict, args, loads: list, events: int):
    med = {name: {k: statistics.median(v) for k, v in s.items()} for name, s in samples.items()}
    print(f"\n{title}: latency at 1 connection, throughput at {args.connections} connections; medians of "
          f"{args.rounds} rounds of {args.seconds} s each")
    print(f"{'target':<24} {'p50 us':>9} {'p99 us':>9} {'+p50 us':>9} {'+p99 us':>9} {'events/s':>12} {'x direct':>9}")
    for name, m in med.items():
        direct = med["direct " + ("anthropic" if name.endswith("anthropic") else "chat")]
        print(f"{name:<24} {m['p50']:>9.1f} {m['p99']:>9.1f} {m['p50'] - direct['p50']:>9.1f} "
              f"{m['p99'] - direct['p99']:>9.1f} {m['rate'] * events:>12.0f} {m['rate'] / direct['rate']:>9.3f}")
    print("ours beside the gateway of the same direction (added p50: below 1 is ours ahead; throughput: above 1)")
    for ours, gateway, direct in (("ours chat>anthropic", "portkey chat>anthropic", "direct anthropic"),
                                  ("ours anthropic>chat", "llms anthropic>chat", "direct chat")):
        added = med[ours]["p50"] - med[direct]["p50"]
        theirs = med[gateway]["p50"] - med[direct]["p50"]
        print(f"{ours:<24} / {gateway:<24} added p50 {added / max(theirs, 1e-9):6.3f}  "
              f"throughput {med[ours]['rate'] / med[gateway]['rate']:7.2f}")
    print(f"load after each round: {'; '.join(loads)}", flush=True)


NGINX_STREAM_EVENTS = 50  # text events in each stream of the nginx row


def children(pid: int) -> list:
    """The child processes of `pid` (nginx's workers)."""
    found = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        found += [int(c) for c in (task / "children").read_text().split()]
    return found


def cpu_seconds(pids: list) -> float:
    """The user and system time of `pids`, every thread of each, so far."""
    total = 0
    for pid in pids:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / os.sysconf("SC_CLK_TCK")


def pin(pid: int, cores: str):
    """Every thread of a running process held to `cores` (a taskset list). taskset fails when a thread it
    listed ends before it is pinned (the service's short-lived threads do), so a failure is tried again."""
    for attempt in range(5):
        done = subprocess.run(["taskset", "-a", "-p", "-c", cores, str(pid)], stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True)
        if done.returncode == 0:
            return
        time.sleep(0.1)
    sys.exit(f"could not hold process {pid} to cores {cores}: {done.stderr.strip()}")


def split_cores() -> tuple:
    """Two cores for the one under test (ours or the nginx proxy, never at once), the rest for wrk
    and the fakes, as taskset lists."""
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) < 4:
        sys.exit("the nginx row needs at least four cores: two for the one under test, two for wrk and the fakes")
    listed = lambda some: ",".join(map(str, some))  # noqa: E731
    return listed(cores[-2:]), listed(cores[:-2])


@dataclass
class Measured:
    """One target of the nginx row: where it is called, whose CPU it spends, and its throughput run."""

    target: Target
    pids: object = None  # () -> the pids of the one under test, for the CPU per request
    rate: bool = False  # a throughput run at --connections too


def bench_against_nginx(root: Path, args, cores: tuple, service: Service, ours: dict, whole: FakeProvider,
                        sse: FakeProvider):
    """Every goal against nginx as a plain reverse proxy (two workers, kept upstream connections,
    no buffering for streams), all in one run: the passthrough and both translations, whole and
    as streams of 50 events, through the service as it runs (its default log filter, its own
    threads); nginx and the service held to the same two cores, wrk and the fakes to the others."""
    tested, rest = cores
    whole_proxy = NginxProxy(root / "nginx-row-proxy", whole.port, workers=2, cores=tested)
    sse_proxy = NginxProxy(root / "nginx-row-proxy-sse", sse.port, workers=2, cores=tested, streams=True)
    floor = None
    pid = service.pid()
    # Inside the try: a pin or a floor that fails still stops both proxies.
    try:
        floor = ProxyFloor(args.build.resolve(), whole.port, tested)
        pin(pid, tested)
        pin(whole.proc.pid, rest)
        for worker in children(whole.proc.pid):
            pin(worker, rest)
        ours_pids = lambda: [pid]  # noqa: E731
        answered_stream = lambda body: body.count(b"tick") == NGINX_STREAM_EVENTS  # noqa: E731
        bridge = "/hm/bridge/{}/{}/v1/{}".format
        targets = {}
        for kind, fake, proxy, (chat, anthropic), (chat_ok, anthropic_ok), suffix in (
                ("whole", whole, whole_proxy, (REQUEST, ANTHROPIC_REQUEST), (chat_answered, anthropic_answered),
                 ""),
                ("stream", sse, sse_proxy, (STREAM_REQUEST, ANTHROPIC_STREAM_REQUEST),
                 (answered_stream, answered_stream), "-sse50")):
            rate = kind == "whole"
            targets |= {
                f"{kind} direct chat": Measured(Target(fake.port, "/v1/chat/completions", body=chat,
                                                       answered=chat_ok), rate=rate),
                f"{kind} direct anthropic": Measured(Target(fake.port, "/v1/messages", body=anthropic,
                                                            answered=anthropic_ok)),
                f"{kind} nginx chat": Measured(Target(proxy.port, "/v1/chat/completions", body=chat,
                                                      answered=chat_ok), proxy.pids, rate),
                f"{kind} nginx anthropic": Measured(Target(proxy.port, "/v1/messages", body=anthropic,
                                                           answered=anthropic_ok), proxy.pids),
                f"{kind} ours chat": Measured(Target(PORT, bridge(PROFILE + suffix, "openai-chat", "chat/completions"),
                                                     ours, body=chat, answered=chat_ok), ours_pids, rate),
                f"{kind} ours anthropic>chat": Measured(
                    Target(PORT, bridge(PROFILE + suffix, "openai-chat", "messages"), ours, body=anthropic,
                           answered=anthropic_ok), ours_pids, rate),
                f"{kind} ours chat>anthropic": Measured(
                    Target(PORT, bridge("fake-anthropic" + suffix, "anthropic", "chat/completions"), ours, body=chat,
                           answered=chat_ok), ours_pids, rate),
            }
        # Whole answers only: the goals of throughput and CPU are the whole passthrough's.
        targets["whole floor chat"] = Measured(Target(floor.port, "/v1/chat/completions", body=REQUEST,
                                                      answered=chat_answered), floor.pids, True)
        scripts = {name: wrk_script(root, "n" + hashlib.sha1(name.encode()).hexdigest()[:8], m.target.body)
                   for name, m in targets.items()}
        deadline = time.monotonic() + 60
        for name, m in targets.items():
            wait_post(m.target, deadline)
            wrk(m.target, scripts[name], 8, 2, rest)
        samples = {name: {"p50": [], "p99": [], "rate": [], "cpu": []} for name in targets}
        loads = []
        names = list(targets)
        for round_ in range(args.rounds):
            # Each round in another order, so that no target always follows the same one.
            for name in names[round_ % len(names):] + names[:round_ % len(names)]:
                m = targets[name]
                one = wrk(m.target, scripts[name], 1, args.seconds, rest)
                samples[name]["p50"].append(one["p50"])
                samples[name]["p99"].append(one["p99"])
                if m.rate:
                    before = cpu_seconds(m.pids()) if m.pids else 0.0
                    many = wrk(m.target, scripts[name], args.connections, args.seconds, rest)
                    samples[name]["rate"].append(many["rate"])
                    # A run that answered nothing in its time (every connection stalled) is a rate of
                    # zero, and no CPU figure.
                    if m.pids and many["requests"]:
                        samples[name]["cpu"].append((cpu_seconds(m.pids()) - before) / many["requests"] * 1e6)
                    elif not many["requests"]:
                        print(f"{name}: no answer in {args.seconds} s at {args.connections} connections "
                              f"[{load()}]", flush=True)
            loads.append(load())
        report_against_nginx(samples, args, loads, tested)
    finally:
        subprocess.run(["taskset", "-a", "-p", "-c", ",".join(map(str, sorted(os.sched_getaffinity(0)))), str(pid)],
                       stdout=subprocess.DEVNULL)
        for proc in (floor, sse_proxy, whole_proxy):
            if proc:
                proc.close()


def report_against_nginx(samples: dict, args, loads: list, tested: str):
    med = {name: {k: statistics.median(v) if v else float("nan") for k, v in s.items()} for name, s in samples.items()}
    print(f"\nagainst nginx as a reverse proxy: latency at 1 connection, throughput at {args.connections} connections "
          f"(the one under test on cores {tested}); medians of {args.rounds} interleaved rounds of {args.seconds} s")
    print(f"{'target':<28} {'p50 us':>9} {'p99 us':>9} {'+p50 us':>9} {'+p99 us':>9} {'req/s':>10} {'CPU us/req':>11}")

    def direct(name: str) -> dict:
        kind, _, api = name.split(" ", 2)
        return med[f"{kind} direct {api.rsplit('>', 1)[-1]}"]

    added = {name: {q: m[q] - direct(name)[q] for q in ("p50", "p99")} for name, m in med.items()}
    for name, m in med.items():
        print(f"{name:<28} {m['p50']:>9.1f} {m['p99']:>9.1f} {added[name]['p50']:>9.1f} {added[name]['p99']:>9.1f} "
              f"{m['rate']:>10.0f} {m['cpu']:>11.1f}")
    print("\ngoals, as ratios to nginx in this run:")

    def goal(what: str, ours: float, nginx: float, limit: float, at_most: bool = True):
        # nginx adding nothing measurable leaves no ratio to meet.
        ratio = ours / nginx if nginx > 0 else float("inf")
        met = ratio <= limit if at_most else ratio >= limit
        print(f"  {what:<68} {ratio:7.2f}x  (goal {'at most' if at_most else 'at least'} {limit}x): "
              f"{'met' if met else 'not met'}")

    for kind in ("whole", "stream"):
        nginx = added[f"{kind} nginx chat"]
        goal(f"passthrough {kind}, added p50", added[f"{kind} ours chat"]["p50"], nginx["p50"], 1.0)
        goal(f"passthrough {kind}, added p99", added[f"{kind} ours chat"]["p99"], nginx["p99"], 1.5)
        for way in ("anthropic>chat", "chat>anthropic"):
            upstream = added[f"{kind} nginx {way.split('>')[1]}"]
            goal(f"translated {way} {kind}, added p50 over nginx's passthrough",
                 added[f"{kind} ours {way}"]["p50"], upstream["p50"], 1.5)
    nginx = med["whole nginx chat"]
    nginx_added = added["whole nginx chat"]["p50"]
    goal("passthrough throughput", med["whole ours chat"]["rate"], nginx["rate"], 1.0, at_most=False)
    for way in ("anthropic>chat", "chat>anthropic"):
        goal(f"translated {way} throughput", med[f"whole ours {way}"]["rate"], nginx["rate"], 0.8, at_most=False)
    goal("passthrough CPU per request", med["whole ours chat"]["cpu"], nginx["cpu"], 1.2)
    floor = med["whole floor chat"]
    print("the stack's own floor (bench/proxy_floor, nothing of the bridge's), as ratios to nginx in this run:")
    print(f"  added p50 {added['whole floor chat']['p50'] / max(nginx_added, 1e-9):.2f}x, "
          f"added p99 {added['whole floor chat']['p99'] / max(added['whole nginx chat']['p99'], 1e-9):.2f}x, "
          f"throughput {floor['rate'] / nginx['rate']:.2f}x, CPU per request {floor['cpu'] / nginx['cpu']:.2f}x; "
          f"ours over the floor: added p50 {added['whole ours chat']['p50'] / max(added['whole floor chat']['p50'], 1e-9):.2f}x, "
          f"CPU per request {med['whole ours chat']['cpu'] / floor['cpu']:.2f}x")
    print(f"load after each round: {'; '.join(loads)}", flush=True)


def process_status(pid: int) -> dict:
    """RSS in KiB, the thread count and the open descriptors of a running process."""
    out = {"fds": len(os.listdir(f"/proc/{pid}/fd"))}
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        key, _, value = line.partition(":")
        if key in ("VmRSS", "Threads"):
            out[key] = int(value.split()[0])
    return out


class NodeFake:
    """bench/bridge_stream_fake.mjs on `port`, started for one target and stopped by its pid."""

    def __init__(self, port: int, fmt: str, *mode: str):
        self.port = port
        self.proc = subprocess.Popen(["node", str(ROOT / "bench/bridge_stream_fake.mjs"), str(port), fmt, *mode],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "listening":
            raise RuntimeError(f"the stream fake on {port} did not start")

    def stats(self) -> dict:
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        c.request("GET", "/stats")
        return json.loads(c.getresponse().read())

    def close(self):
        stop(self.proc)


def clients(*argv: str) -> subprocess.Popen:
    return subprocess.Popen(["node", str(ROOT / "bench/bridge_stream_clients.mjs"), *argv], stdout=subprocess.PIPE,
                            text=True)


def next_step(client: subprocess.Popen, what: str) -> dict:
    """The clients' next line; they end themselves at their own time limit, so this read ends."""
    line = client.stdout.readline()
    if not line:
        raise RuntimeError(f"{what}: the clients ended early")
    return json.loads(line)


def settle(pids: list, timeout: float = 120):
    """Until `pids` spend under 2% of a core over a second: a program that has just started is done
    starting (its window among it), so that its own growth is not counted to the streams."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        before = cpu_seconds(pids)
        time.sleep(1.0)
        if cpu_seconds(pids) - before < 0.02:
            return


def held_once(name: str, url: str, headers: dict, body: str, port: int, pid, count: int, events: int) -> dict:
    """`count` streams held open at once through `url`; the one in the middle is `pid` (the fake's own when
    none). The clients' outcome and the middle's status before, while open and after."""
    fmt = "chat" if name.endswith("chat") else "anthropic"
    fake = NodeFake(port, fmt, "held", str(events), "1000")
    try:
        pid = pid or fake.proc.pid
        before = process_status(pid)
        client = clients("held", url, json.dumps(headers), body, str(count), str(events), str(events + 240))
        first = next_step(client, f"{name}: {count} held streams")
        opened = first if first["step"] == "open" else None
        at_open = process_status(pid)
        done = first if not opened else next_step(client, f"{name}: the held streams' end")
        client.wait()
        time.sleep(1)
        after = process_status(pid)
    finally:
        fake.close()
    per = (at_open["VmRSS"] - before["VmRSS"]) / max(opened["open"], 1) if opened else float("nan")
    return {"opened": opened, "done": done, "per": per, "status": (before, at_open, after), "load": load()}


def held_warm_up(name: str, url: str, headers: dict, body: str, port: int):
    """A few short streams through a service that has just started: what its first streams set up
    once (connections, pools, caches) is not counted to the held ones."""
    fmt = "chat" if name.endswith("chat") else "anthropic"
    fake = NodeFake(port, fmt, "held", "3", "200")
    try:
        client = clients("held", url, json.dumps(headers), body, "50", "3", "60")
        while next_step(client, f"{name}: the warm-up")["step"] != "done":
            pass
        client.wait()
    finally:
        fake.close()


def print_held(name: str, run: dict, count: int):
    opened, done, per = run["opened"], run["done"], run["per"]
    before, at_open, after = run["status"]
    all_open = opened and opened["open"] == count
    print(f"{name:<24} {done['complete']:>9} {done['failed']:>7} "
          f"{opened['seconds'] if all_open else float('nan'):>7.1f} {opened['open'] if opened else 0:>9} "
          f"{per:>11.1f} "
          f"{before['VmRSS'] / 1024:>6.0f}>{at_open['VmRSS'] / 1024:>5.0f}>{after['VmRSS'] / 1024:>5.0f} "
          f"{before['Threads']:>4}>{at_open['Threads']:>4}>{after['Threads']:>4}  [{run['load']}]"
          + (f"  {done['errors']}" if done["errors"] else ""), flush=True)


def bench_held(root: Path, args, targets: list, procs: dict, shared: Service, ports: dict):
    """The gateways' directions in their running processes; each of ours in a service started for it
    alone, --rounds times in alternating order: in one service the direction measured second reused
    the heap the first had freed, and read smaller. The shared service is stopped meanwhile (the
    port is one) and started again after."""
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    # The one in the middle holds two sockets a stream, and the limit it may raise its own to is ours; the
    # desktop program has the most open already (its window's among them).
    in_use = max(process_status(pid)["fds"] for pid in procs.values())
    allowed = (hard - in_use - 256) // 2
    count = min(args.streams, allowed)
    events = args.held_seconds
    print(f"\nheld streams: {count} at once (asked {args.streams}; the hard descriptor limit {hard}, {in_use} "
          f"open already, allows two sockets a stream for {allowed}), one event a second for {events} s; "
          "recorder off; each of ours in a service of its own, started for it")
    print(f"{'target':<24} {'complete':>9} {'failed':>7} {'open s':>7} {'measured':>9} {'KiB/stream':>11} "
          f"{'RSS MiB':>18} {'threads':>14}  load")
    print("(open s: until all had their first event; measured: the streams open when memory was read, all of them"
          " or those open half-way through the hold; RSS and threads: before>open>after)")
    ours = [t for t in targets if t[5] == "ours"]
    for name, url, headers, body, port, middle in targets:
        if middle != "ours":
            print_held(name, held_once(name, url, headers, body, port, procs[middle] if middle else None, count,
                                       events), count)
    shared.stop()
    runs = {t[0]: [] for t in ours}
    try:
        for round_ in range(args.rounds):
            for name, url, _, body, port, _ in ours[round_ % 2:] + ours[:round_ % 2]:
                data = root / f"held-service-{round_}-{len(runs[name])}"
                for profile, kind in (("held-anthropic", "anthropic"), ("held-chat", "openai-chat")):
                    store_profile(data, profile, kind, ports[profile])
                service = Service(shared.binary, data)
                service.display = shared.display
                try:
                    service.start()
                    key = {"Authorization": "Bearer " + json.loads((data / "auth.json").read_text())["bridge_token"]}
                    settle([service.pid()])
                    held_warm_up(name, url, key, body, port)
                    settle([service.pid()])
                    run = held_once(name, url, key, body, port, service.pid(), count, events)
                finally:
                    service.stop()
                    shutil.rmtree(data, ignore_errors=True)
                runs[name].append(run)
                print_held(f"{name} {round_ + 1}", run, count)
    finally:
        shared.start()
        procs["ours"] = shared.pid()
        # The rows after this one call it with the headers they were given, which are these.
        token = json.loads((shared.data / "auth.json").read_text())["bridge_token"]
        for target in ours:
            target[2]["Authorization"] = "Bearer " + token
    for name, done in runs.items():
        if not done:
            continue
        complete = all(r["done"]["complete"] == count for r in done)
        per = statistics.median(r["per"] for r in done)
        # Start-up threads may have ended since; what must not happen is a thread per stream.
        flat = all(r["status"][1]["Threads"] <= r["status"][0]["Threads"] + 2
                   and r["status"][2]["Threads"] <= r["status"][0]["Threads"] + 2 for r in done)
        rounds = ", ".join(f"{r['per']:.1f}" for r in done)
        print(f"  {name}: all complete {'yes' if complete else 'no'}; {per:.1f} KiB a stream, the median of "
              f"{rounds} (goal under 24): {'met' if per < 24 else 'not met'}; threads flat {'yes' if flat else 'no'}",
              flush=True)


def bench_slow(root: Path, args, targets: list, procs: dict):
    total = 50_000_000
    print(f"\na slow client: one stream read at 1,000 B/s for {args.slow_seconds} s while the fake pushes "
          f"{total / 1e6:.0f} MB")
    print(f"{'target':<24} {'read B':>8} {'pushed MB':>10} {'RSS growth MiB':>15} {'upstream closed s':>18}  load")
    for name, url, headers, body, port, middle in targets:
        fake = NodeFake(port, "chat" if name.endswith("chat") else "anthropic", "push", str(total))
        try:
            pid = procs[middle] if middle else None
            base = process_status(pid)["VmRSS"] if pid else 0
            peak = base
            client = clients("slow", url, json.dumps(headers), body, "1000", str(args.slow_seconds))
            while True:
                line = next_step(client, f"{name}: the slow client")
                if pid:
                    peak = max(peak, process_status(pid)["VmRSS"])
                if line["step"] == "done":
                    break
            client.wait()
            pushed = fake.stats()["written"]
            left = time.monotonic()
            closed = float("nan")
            while time.monotonic() - left < 30:
                if fake.stats()["open"] == 0:
                    closed = time.monotonic() - left
                    break
                time.sleep(0.05)
            growth = (peak - base) / 1024 if pid else float("nan")
            print(f"{name:<24} {line['read']:>8} {pushed / 1e6:>10.2f} {growth:>15.1f} {closed:>18.2f}  [{load()}]"
                  + (f"  {line['error']}" if "error" in line else ""), flush=True)
        finally:
            fake.close()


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
    print("\nours beside each gateway and the nginx proxy (added latency: below 1 is ours ahead; throughput: above 1 "
          "is ours ahead)")
    for ours in (n for n in med if n.startswith("ours")):
        for gw in (n for n in med if not n.startswith("ours") and n != "direct"):
            a50 = (med[ours]["p50"] - direct["p50"]) / max(med[gw]["p50"] - direct["p50"], 1e-9)
            a99 = (med[ours]["p99"] - direct["p99"]) / max(med[gw]["p99"] - direct["p99"], 1e-9)
            rate = med[ours]["rate"] / med[gw]["rate"]
            print(f"{ours:<20} / {gw:<16} added p50 {a50:6.3f}  added p99 {a99:6.3f}  throughput {rate:7.2f}")
    print(f"load after each round: {'; '.join(loads)}")


if __name__ == "__main__":
    main()
