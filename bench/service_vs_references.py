#!/usr/bin/env python3
"""The service's hot paths measured from outside, each beside a reference run
on the same machine in the same run: the release program on its fixed port,
nginx (nginx-light) and Node.js each on a loopback port of their own.

Run after `cmake --preset release && cmake --build --preset release --target
hollowmere-desktop hm-launch`:

    python3 bench/service_vs_references.py [--rounds 3] [--only http,workspaces,...]

Each figure is the median of --rounds runs, printed as ours, the reference and
the ratio (above 1 is ours ahead for rates, below 1 is ours ahead for times),
with the load average beside it: the machine may be shared, and a figure
taken under a load above its core count says little.
"""

import argparse
import fcntl
import http.client
import json
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PORT = 12358
PORT_LOCK = "/tmp/hm-fixed-ports.lock"


def load() -> str:
    one, five, _ = os.getloadavg()
    return f"load {one:.1f}/{five:.1f} on {os.cpu_count()} cores"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_answer(port: int, path: str, deadline: float, headers=None) -> bool:
    while time.monotonic() < deadline:
        try:
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
            c.request("GET", path, headers=headers or {})
            if c.getresponse().status == 200:
                return True
        except OSError:
            pass
        time.sleep(0.002)
    return False


def get(port: int, path: str, headers=None) -> bytes:
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    c.request("GET", path, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    if r.status != 200:
        raise RuntimeError(f"GET {path} on {port}: {r.status} {body[:200]!r}")
    return body


def timed_get(port: int, path: str, headers=None) -> float:
    start = time.perf_counter()
    get(port, path, headers)
    return time.perf_counter() - start


def row(name: str, ours: float, ref: float, unit: str, ref_name: str, higher_is_better: bool):
    ratio = ours / ref if ref else float("nan")
    better = "ours/ref" if higher_is_better else "ours/ref (time)"
    print(f"{name:<44} ours {ours:>12.3f} {unit:<8} {ref_name} {ref:>12.3f} {unit:<8} {better} {ratio:6.2f}  [{load()}]")
    sys.stdout.flush()


class Service:
    """The release desktop program with a private data folder, a virtual display and a session bus."""

    def __init__(self, binary: Path, data: Path):
        self.binary = binary
        self.data = data
        self.proc = None
        self.xvfb = None
        self.display = None

    def env(self) -> dict:
        env = dict(os.environ)
        env.update(
            {
                "HOLLOWMERE_DATA_DIR": str(self.data),
                "HOME": str(self.data / "home"),
                "NO_COLOR": "1",
                "DISPLAY": self.display,
                "GDK_BACKEND": "x11",
                "XDG_RUNTIME_DIR": str(self.data / "run"),
            }
        )
        env.pop("HOLLOWMERE_LOG", None)  # the default filter: the path users run
        env.update(self.agent_env())
        return env

    def agent_env(self) -> dict:
        """The built-in agent replaced by the scripted one, for the streaming figure."""
        self.agent_wrapper = str(self.data / "agent.mjs")
        args = ["--record=" + str(self.data / "agent-record.jsonl"), "--steps-from-prompt"]
        return {
            "HOLLOWMERE_HM_AGENT_PATH": self.agent_wrapper,
            "HM_BENCH_AGENT": (ROOT / "tests/peers/scripted_acp_agent.mjs").as_uri(),
            "HM_BENCH_AGENT_ARGS": json.dumps(args),
        }

    def start_display(self):
        for n in range(140, 400):
            if not Path(f"/tmp/.X11-unix/X{n}").exists() and not Path(f"/tmp/.X{n}-lock").exists():
                self.display = f":{n}"
                break
        self.xvfb = subprocess.Popen(
            ["Xvfb", self.display, "-nolisten", "tcp", "-screen", "0", "1280x800x24"],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        n = self.display[1:]
        deadline = time.monotonic() + 10
        while not Path(f"/tmp/.X11-unix/X{n}").exists() and time.monotonic() < deadline:
            time.sleep(0.01)

    def start(self) -> float:
        """Starts the program; the seconds from exec to the first health answer."""
        (self.data / "home").mkdir(parents=True, exist_ok=True)
        (self.data / "run").mkdir(mode=0o700, parents=True, exist_ok=True)
        (self.data / "agent.mjs").write_text(AGENT_WRAPPER)
        # The program runs "node" from its login shell's PATH, where the system's
        # profile puts the distribution's Node first; the relay and the agent
        # alone run the bench's own. A profile of the home (as a user's nvm
        # line is) gives the program that Node too, so that all three stream
        # through one runtime (Node 20 against 24 here had made the agent
        # under the program the slower writer).
        node = shutil.which("node")
        if node:
            line = f'PATH="{Path(node).parent}:$PATH"\n'
            for profile in (".profile", ".zprofile"):
                (self.data / "home" / profile).write_text(line)
        # Onboarding done, so that the window does not ask.
        settings = self.data / "settings.json"
        if not settings.exists():
            settings.write_text(json.dumps({"onboarded": True, "enabled_agents": ["hm-agent"], "default_agent": "hm-agent"}))
        start = time.perf_counter()
        self.proc = subprocess.Popen(
            ["dbus-run-session", "--", str(self.binary)],
            env=self.env(),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
        )
        if not wait_answer(PORT, "/hm/api/service/health", time.monotonic() + 30):
            raise RuntimeError("the service never answered its health check")
        return time.perf_counter() - start

    def token(self) -> str:
        return json.loads((self.data / "auth.json").read_text())["token"]

    def pid(self) -> int:
        # The program is the session bus runner's child.
        out = subprocess.run(["pgrep", "-s", str(self.proc.pid), "-f", str(self.binary)], capture_output=True, text=True)
        pids = [int(p) for p in out.stdout.split()]
        return max(pids) if pids else self.proc.pid

    def stop(self):
        if self.proc and self.proc.poll() is None:
            program = self.pid()
            os.killpg(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
            # The session bus runner may end before the program: a start timed
            # while the last program still serves the port would time its answer.
            deadline = time.monotonic() + 20
            while Path(f"/proc/{program}").exists() and time.monotonic() < deadline:
                time.sleep(0.005)
        self.proc = None

    def close(self):
        self.stop()
        if self.xvfb:
            self.xvfb.terminate()
            self.xvfb.wait()


def start_nginx(root: Path, port: int, server: str, http: str = "", workers: int = 1,
                cores: str = "") -> subprocess.Popen:
    """nginx in the foreground on 127.0.0.1:port, with `server` inside its server block
    and `http` (an upstream block, say) beside it; `workers` worker processes, all held
    to `cores` (a taskset list) when it is given."""
    (root / "logs").mkdir(parents=True, exist_ok=True)
    conf = root / "nginx.conf"
    # Started by root, nginx's worker would run as "nobody" and could not
    # read the bench's private folder: every answer a quick 403.
    user = "user root;" if os.geteuid() == 0 else ""
    conf.write_text(
        f"""
{user}
worker_processes {workers};
daemon off;
pid {root}/nginx.pid;
error_log {root}/logs/error.log crit;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  default_type application/json;
  client_body_temp_path {root}/tmp;
  proxy_temp_path {root}/tmp;
  fastcgi_temp_path {root}/tmp;
  uwsgi_temp_path {root}/tmp;
  scgi_temp_path {root}/tmp;
  {http}
  server {{
    listen 127.0.0.1:{port};
    {server}
  }}
}}
"""
    )
    pinned = ["taskset", "-c", cores] if cores else []
    proc = subprocess.Popen(
        pinned + ["nginx", "-c", str(conf), "-p", str(root), "-e", str(root / "logs/error.log")],
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
    )
    time.sleep(0.2)
    return proc


class Nginx:
    def __init__(self, root: Path):
        self.root = root
        self.port = free_port()
        (root / "www").mkdir(parents=True, exist_ok=True)
        self.proc = start_nginx(root, self.port, f"root {root}/www;")

    def serve(self, path: str, body: bytes):
        target = self.root / "www" / path.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(body)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


NODE_HTTP = r"""
const http = require('http');
const fs = require('fs');
const [port, file, token] = process.argv.slice(2);
let body = fs.readFileSync(file);
fs.watchFile(file, {interval: 50}, () => { body = fs.readFileSync(file); });
http.createServer((req, res) => {
  if (req.headers['authorization'] !== 'Bearer ' + token) { res.statusCode = 401; res.end(); return; }
  res.setHeader('content-type', 'application/json');
  res.end(body);
}).listen(Number(port), '127.0.0.1', () => console.log('ready'));
"""


class NodeHttp:
    def __init__(self, root: Path, token: str):
        self.port = free_port()
        self.file = root / "node-body.json"
        self.file.write_bytes(b"{}")
        script = root / "node-http.js"
        script.write_text(NODE_HTTP)
        self.proc = subprocess.Popen(
            ["node", str(script), str(self.port), str(self.file), token], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL
        )
        self.proc.stdout.readline()

    def serve(self, body: bytes):
        self.file.write_bytes(body)
        time.sleep(0.2)

    def close(self):
        self.proc.terminate()
        self.proc.wait()


def wrk(port: int, path: str, connections: int, seconds: int, headers) -> float:
    cmd = ["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s", "--latency"]
    for k, v in headers.items():
        cmd += ["-H", f"{k}: {v}"]
    cmd.append(f"http://127.0.0.1:{port}{path}")
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    # A rate of refusals measures nothing.
    if "Non-2xx or 3xx responses" in out:
        raise RuntimeError(f"wrk on port {port} got error answers:\n" + out)
    for line in out.splitlines():
        if line.startswith("Requests/sec:"):
            return float(line.split()[1])
    raise RuntimeError("wrk printed no rate:\n" + out)


def bench_http(args, service: Service, nginx: Nginx, node: NodeHttp):
    auth = {"Authorization": "Bearer " + service.token()}
    path = "/hm/api/service/info"
    body = get(PORT, path, auth)
    nginx.serve(path, body)
    node.serve(body)
    for connections in (16, 256):
        ours, ng, nd = [], [], []
        for _ in range(args.rounds):
            ours.append(wrk(PORT, path, connections, args.seconds, auth))
            ng.append(wrk(nginx.port, path, connections, args.seconds, auth))
            nd.append(wrk(node.port, path, connections, args.seconds, auth))
        row(f"GET {path} c={connections}", statistics.median(ours), statistics.median(ng), "req/s", "nginx", True)
        row(f"GET {path} c={connections}", statistics.median(ours), statistics.median(nd), "req/s", "node ", True)


def bench_workspaces(args, service: Service, nginx: Nginx):
    auth = {"Authorization": "Bearer " + service.token()}
    base = service.data / "many-workspaces"
    settings_path = service.data / "settings.json"
    original = settings_path.read_text()
    path = "/hm/api/workspaces"
    try:
        for n in args.workspaces:
            dirs = []
            for i in range(n):
                d = base / f"w{i:05d}"
                d.mkdir(parents=True, exist_ok=True)
                dirs.append(str(d))
            doc = json.loads(original)
            doc["workspaces"] = dirs
            settings_path.write_text(json.dumps(doc))
            body = get(PORT, path, auth)
            listed = len(json.loads(body)["workspaces"])
            if listed < n:
                raise RuntimeError(f"{path} listed {listed} of {n} workspaces")
            nginx.serve(path, body)
            ours = statistics.median(timed_get(PORT, path, auth) for _ in range(max(3, args.rounds)))
            ref = statistics.median(timed_get(nginx.port, path) for _ in range(max(3, args.rounds)))
            row(f"GET {path} n={n}", ours * 1000, ref * 1000, "ms", "nginx", False)
    finally:
        settings_path.write_text(original)


NODE_START = r"""
const http = require('http');
http.createServer((req, res) => { res.end('{"status":"ok"}'); })
  .listen(Number(process.argv[2]), '127.0.0.1');
"""


def bench_start(args, service: Service, root: Path):
    script = root / "node-start.js"
    script.write_text(NODE_START)
    ours, ref = [], []
    for _ in range(args.rounds):
        service.stop()
        ours.append(service.start())
        port = free_port()
        start = time.perf_counter()
        p = subprocess.Popen(["node", str(script), str(port)])
        wait_answer(port, "/", time.monotonic() + 30)
        ref.append(time.perf_counter() - start)
        p.terminate()
        p.wait()
    row("exec -> health answer", statistics.median(ours) * 1000, statistics.median(ref) * 1000, "ms", "node ", False)


def dry_run_setup(root: Path):
    """A data folder as after a machine's first launch, and a launch profile as the desktop program writes it."""
    base = root / "dry-run"
    agent = base / "bin" / "claude"
    agent.parent.mkdir(parents=True, exist_ok=True)
    agent.write_text("#!/bin/sh\nexit 0\n")
    agent.chmod(0o700)
    data = base / "data"
    data.mkdir(parents=True, exist_ok=True)
    executable = {"path": str(agent), "realpath": str(agent), "source": "path_scan", "source_label": "PATH scan",
                  "rank": 4000}
    (data / "settings.json").write_text(json.dumps(
        {"workspaces": [], "launcher": {"terminal": "system-terminal", "agents": {"claude": {"executable": executable}}}}))
    profile = base / "launch-1.json"
    profile.write_text(json.dumps({
        "schemaVersion": 1, "id": "launch-1", "agent": "claude", "profileId": "work", "launchTarget": "claude",
        "workspace": str(base), "sessionId": None, "terminal": "system-terminal", "command": None,
        "executablePath": None, "windowsExecutablePath": None, "windowLabel": "Work",
        "env": {"ANTHROPIC_BASE_URL": "http://127.0.0.1:12358/hm/bridge", "ANTHROPIC_AUTH_TOKEN": "t-123",
                "ANTHROPIC_MODEL": "m", "HOLLOWMERE_PROFILE_ID": "work"},
        "args": {"native": ["--verbose"]}, "cleanupPaths": [str(profile)], "macosAppProbe": None,
        "windowsProcessProbe": None}, separators=(",", ":")))
    env = {"HOME": str(base), "HOLLOWMERE_DATA_DIR": str(data), "PATH": f"{agent.parent}:/usr/bin:/bin",
           "NO_COLOR": "1"}
    return env, base, profile


def bench_dry_run(args, launch: Path, root: Path):
    """The plan of a launch as the desktop program asks for it, against a program that does nothing."""
    env, work, profile = dry_run_setup(root)
    command = [str(launch.resolve()), "--profile-path", str(profile), "--dry-run", "--json"]
    first = subprocess.run(command, env=env, cwd=work, capture_output=True)
    if first.returncode != 0 or b'"status": "dry-run"' not in first.stdout:
        raise RuntimeError(f"hm-launch --dry-run failed ({first.returncode}): {first.stderr[:300]!r}")
    times, true_times = [], []
    for _ in range(max(20, args.rounds * 10)):
        start = time.perf_counter()
        run = subprocess.run(command, env=env, cwd=work, capture_output=True)
        times.append(time.perf_counter() - start)
        if run.returncode != 0 or run.stdout != first.stdout:
            raise RuntimeError("hm-launch --dry-run printed another plan")
        start = time.perf_counter()
        subprocess.run(["/bin/true"], env=env, cwd=work, capture_output=True)
        true_times.append(time.perf_counter() - start)
    row("hm-launch --dry-run --json", statistics.median(times) * 1000, statistics.median(true_times) * 1000, "ms",
        "true ", False)


NODE_WS = r"""
// Opens `count` chat sockets to `url`, holds them, reports, then closes them
// one after another; a line of JSON at each step.
const WebSocket = require(process.argv[2]);
const [url, count] = [process.argv[3], Number(process.argv[4])];
const sockets = [];
let open = 0;
function openOne(i) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url + (url.includes('?') ? '&' : '?') + 'chat_id=bench' + i);
    ws.on('open', () => { open++; resolve(ws); });
    ws.on('error', reject);
    ws.on('message', () => {});
  });
}
(async () => {
  for (let i = 0; i < count; i += 100) {
    const batch = [];
    for (let j = i; j < Math.min(count, i + 100); j++) batch.push(openOne(j));
    sockets.push(...await Promise.all(batch));
  }
  await new Promise(r => setTimeout(r, 500));
  console.log(JSON.stringify({open}));
  await new Promise(r => process.stdin.once('data', r));
  for (const ws of sockets) {
    await new Promise(r => { ws.once('close', r); ws.close(); });
  }
  console.log(JSON.stringify({closed: sockets.length}));
  await new Promise(r => process.stdin.once('data', r));
})().catch(e => { console.log(JSON.stringify({error: String(e)})); process.exit(1); });
"""

NODE_WS_SERVER = r"""
const WebSocket = require(process.argv[2]);
const wss = new WebSocket.Server({host: '127.0.0.1', port: Number(process.argv[3])});
wss.on('connection', ws => { ws.on('message', () => {}); });
wss.on('listening', () => console.log('ready'));
"""


def rss_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_s(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def json_line(proc: subprocess.Popen, timeout: float, what: str) -> dict:
    """The next line of `proc` as JSON; a step that hangs fails the bench with its name."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    if not ready:
        proc.kill()
        raise RuntimeError(f"{what}: no answer within {timeout:.0f} s")
    line = proc.stdout.readline()
    if not line:
        raise RuntimeError(f"{what}: the client ended early")
    return json.loads(line)


def settled_rss_kb(pid: int, timeout: float = 30) -> int:
    """The RSS once it holds still: the program's window is still loading
    its libraries and pages for a while after the service answers, and that
    growth would be counted against the sockets."""
    deadline = time.monotonic() + timeout
    readings = [rss_kb(pid)]
    while time.monotonic() < deadline:
        time.sleep(0.5)
        readings.append(rss_kb(pid))
        if len(readings) >= 4 and max(readings[-4:]) - min(readings[-4:]) < 256:
            break
    return readings[-1]


def hold_and_close(ws_module: str, root: Path, url: str, count: int, pid: int):
    script = root / "node-ws-client.js"
    script.write_text(NODE_WS)
    rss0 = settled_rss_kb(pid)
    client = subprocess.Popen(["node", str(script), ws_module, url, str(count)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    opened = json_line(client, 300, f"opening {count} chat sockets")
    if "error" in opened:
        raise RuntimeError("the chat sockets did not open: " + opened["error"])
    rss1 = rss_kb(pid)
    cpu0 = cpu_s(pid)
    client.stdin.write("close\n")
    client.stdin.flush()
    json_line(client, 300, f"closing {count} chat sockets")
    time.sleep(1)
    cpu1 = cpu_s(pid)
    rss2 = rss_kb(pid)
    # The client holds its standard input open while it waits: closing it
    # lets it end (a write of "end" alone left the step waiting for ever).
    client.stdin.close()
    try:
        client.wait(timeout=60)
    except subprocess.TimeoutExpired:
        client.kill()
        raise RuntimeError(f"the client of {count} chat sockets did not end")
    return (rss1 - rss0) / count, (cpu1 - cpu0) / count * 1e6, rss2 - rss0


def bench_sockets(args, service: Service, root: Path):
    ws_module = str(ROOT / "tests/peers/node_modules/ws")
    server_script = root / "node-ws-server.js"
    server_script.write_text(NODE_WS_SERVER)
    port = free_port()
    node = subprocess.Popen(["node", str(server_script), ws_module, str(port)], stdout=subprocess.PIPE)
    node.stdout.readline()
    log = service.data / "state" / "route-attachments.jsonl"
    before = log.stat().st_mtime_ns if log.exists() else None
    try:
        ours = hold_and_close(ws_module, root, f"ws://127.0.0.1:{PORT}/hm/ws/chat?token={service.token()}",
                              args.sockets, service.pid())
        ref = hold_and_close(ws_module, root, f"ws://127.0.0.1:{port}/", args.sockets, node.pid)
    finally:
        node.terminate()
        node.wait()
    after = log.stat().st_mtime_ns if log.exists() else None
    row(f"RSS per idle chat socket n={args.sockets}", ours[0], ref[0], "KB", "node ", False)
    row(f"CPU per chat socket close n={args.sockets}", ours[1], ref[1], "us", "node ", False)
    row(f"RSS kept after the closes n={args.sockets}", ours[2] / 1024, ref[2] / 1024, "MB", "node ", False)
    print(f"{'attachment log written by the closes':<44} {'yes' if before != after else 'no'}")


# The agent side of the streaming figure: the scripted agent, taking each
# prompt's text as its steps ("chunks:N:BYTES" streams N chunks).
AGENT_WRAPPER = r"""
process.argv.push(...JSON.parse(process.env.HM_BENCH_AGENT_ARGS));
await import(process.env.HM_BENCH_AGENT);
"""

# The reference: agent -> this relay -> the same client. It speaks the agent
# protocol by hand over the agent's standard streams and sends each update on
# as a frame of the shape the service sends.
NODE_RELAY = r"""
const WebSocket = require(process.argv[2]);
const { spawn } = require('child_process');
const [port, wrapper] = [Number(process.argv[3]), process.argv[4]];
const wss = new WebSocket.Server({host: '127.0.0.1', port});
wss.on('listening', () => console.log('ready'));
wss.on('connection', ws => {
  ws.send(JSON.stringify({kind: 'config'}));
  const agent = spawn('node', [wrapper], {stdio: ['pipe', 'pipe', 'inherit']});
  let next = 1, partial = '', sessionId;
  const waiting = new Map();
  const call = (method, params) => new Promise(resolve => {
    const id = next++;
    waiting.set(id, resolve);
    agent.stdin.write(JSON.stringify({jsonrpc: '2.0', id, method, params}) + '\n');
  });
  agent.stdout.on('data', data => {
    partial += data;
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      const line = partial.slice(0, nl);
      partial = partial.slice(nl + 1);
      if (!line.trim()) continue;
      const m = JSON.parse(line);
      if (m.method === 'session/update') ws.send(JSON.stringify({kind: 'acp_notification', payload: m.params}));
      else if (m.id !== undefined && waiting.has(m.id)) { waiting.get(m.id)(m.result); waiting.delete(m.id); }
    }
  });
  const ready = call('initialize', {protocolVersion: 1, clientCapabilities: {}})
    .then(() => call('session/new', {cwd: process.cwd(), mcpServers: []}))
    .then(r => { sessionId = r.sessionId; });
  ws.on('message', async data => {
    const text = JSON.parse(String(data)).text;
    await ready;
    ws.send(JSON.stringify({kind: 'turn_status', active: true}));
    await call('session/prompt', {sessionId, prompt: [{type: 'text', text}]});
    ws.send(JSON.stringify({kind: 'turn_status', active: false}));
  });
  ws.on('close', () => agent.kill());
});
"""

# The client of both: sends one prompt and times the chunks that come back,
# from the first to the last (the agent's start is not in the figure).
NODE_STREAM_CLIENT = r"""
const WebSocket = require(process.argv[2]);
const [url, text] = [process.argv[3], process.argv[4]];
const ws = new WebSocket(url);
let chunks = 0, first = 0, last = 0, sent = false;
ws.on('message', data => {
  const frame = JSON.parse(String(data));
  if (!sent && frame.kind === 'config') {
    sent = true;
    ws.send(JSON.stringify({type: 'message', text, agent: 'hm-agent'}));
    return;
  }
  if (frame.kind === 'acp_notification' && frame.payload?.update?.sessionUpdate === 'agent_message_chunk') {
    last = performance.now();
    if (chunks++ === 0) first = last;
  } else if (frame.kind === 'turn_status' && frame.active === false && chunks > 0) {
    console.log(JSON.stringify({chunks, seconds: (last - first) / 1000}));
    ws.close();
  } else if (frame.kind === 'error' || frame.kind === 'system_text') {
    console.error(JSON.stringify(frame));
  }
});
ws.on('error', e => { console.log(JSON.stringify({error: String(e)})); process.exit(1); });
"""


def stream_once(ws_module: str, script: Path, url: str, text: str, pid: int, timeout: float):
    cpu0 = cpu_s(pid)
    try:
        out = subprocess.run(["node", str(script), ws_module, url, text], capture_output=True, text=True,
                             timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise RuntimeError(f"the chat stream on {url.split('?')[0]} did not end within {timeout} s") from e
    cpu1 = cpu_s(pid)
    lines = [line for line in out.stdout.splitlines() if line.startswith("{")]
    result = json.loads(lines[-1]) if lines else {"error": out.stderr[-2000:]}
    if "error" in result:
        raise RuntimeError("the chat stream did not finish: " + result["error"])
    return result["chunks"], result["chunks"] / result["seconds"], (cpu1 - cpu0) / result["chunks"] * 1e6


def agent_alone_once(env: dict, cwd: Path, text: str, timeout: float):
    """The scripted agent read by a reader that only counts lines: the fastest
    it streams, which bounds both the service's figure and the relay's."""
    agent = subprocess.Popen(["node", env["HOLLOWMERE_HM_AGENT_PATH"]], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, env=env, cwd=cwd)
    deadline = time.monotonic() + timeout
    tail = b""

    def lines():
        nonlocal tail
        while True:
            if time.monotonic() > deadline:
                raise RuntimeError(f"the agent alone did not finish within {timeout} s")
            data = os.read(agent.stdout.fileno(), 1 << 20)
            if not data:
                raise RuntimeError("the agent alone ended before its turn did")
            got = (tail + data).split(b"\n")
            tail = got.pop()
            yield got

    def call(id_: int, method: str, params: dict):
        agent.stdin.write(json.dumps({"jsonrpc": "2.0", "id": id_, "method": method, "params": params}).encode() + b"\n")
        agent.stdin.flush()

    def answer(id_: int) -> dict:
        for batch in lines():
            for line in batch:
                if line.strip() and json.loads(line).get("id") == id_:
                    return json.loads(line)

    try:
        call(1, "initialize", {"protocolVersion": 1, "clientCapabilities": {}})
        answer(1)
        call(2, "session/new", {"cwd": str(cwd), "mcpServers": []})
        session = answer(2)["result"]["sessionId"]
        call(3, "session/prompt", {"sessionId": session, "prompt": [{"type": "text", "text": text}]})
        chunks, first, last, done = 0, 0.0, 0.0, False
        for batch in lines():
            for line in batch:
                if b"agent_message_chunk" in line:
                    last = time.perf_counter()
                    if chunks == 0:
                        first = last
                    chunks += 1
                elif b'"id":3' in line:
                    done = True
            if done:
                break
    finally:
        agent.stdin.close()
        agent.kill()
        agent.wait()
    return chunks, chunks / (last - first)


def bench_streaming(args, service: Service, root: Path):
    ws_module = str(ROOT / "tests/peers/node_modules/ws")
    client = root / "node-stream-client.js"
    client.write_text(NODE_STREAM_CLIENT)
    relay_script = root / "node-relay.js"
    relay_script.write_text(NODE_RELAY)
    port = free_port()
    relay_env = dict(os.environ, **service.agent_env())
    relay = subprocess.Popen(["node", str(relay_script), ws_module, str(port), service.agent_wrapper],
                             stdout=subprocess.PIPE, env=relay_env, cwd=service.data / "home")
    relay.stdout.readline()
    # The agent's SDK writes one update a turn of its event loop, so the
    # chunks come one by one and each wakes its reader; unpaced, the agent
    # writes its lines back to back, as fast as its pipe takes them, and a
    # reader that is behind finds several at each read.
    paces = [("", f"chunks:{args.chunks}:{args.chunk_bytes}"),
             (", unpaced", f"chunks-unpaced:{args.chunks}:{args.chunk_bytes}")]
    results = []
    try:
        for label, text in paces:
            ours, ref, alone = [], [], []
            for i in range(args.rounds):
                url = f"ws://127.0.0.1:{PORT}/hm/ws/chat?token={service.token()}&chat_id=stream{len(results)}-{i}"
                ours.append(stream_once(ws_module, client, url, text, service.pid(), 300))
                ref.append(stream_once(ws_module, client, f"ws://127.0.0.1:{port}/", text, relay.pid, 300))
                alone.append(agent_alone_once(relay_env, service.data / "home", text, 300))
            results.append((label, ours, ref, alone))
    finally:
        relay.terminate()
        relay.wait()
    for label, ours, ref, alone in results:
        for got in ours + ref + alone:
            if got[0] != args.chunks:
                raise RuntimeError(f"a stream brought {got[0]} of {args.chunks} chunks")
        name = f"chat chunks n={args.chunks} ({args.chunk_bytes} B{label})"
        row(name, statistics.median(r[1] for r in ours), statistics.median(r[1] for r in ref), "chunks/s", "relay",
            True)
        row(name, statistics.median(r[2] for r in ours), statistics.median(r[2] for r in ref), "us CPU", "relay",
            False)
        # Neither path can stream faster than the agent writes: this row is its
        # ceiling beside the relay, the most any ratio to the relay can reach.
        row(name + " agent alone", statistics.median(r[1] for r in alone), statistics.median(r[1] for r in ref),
            "chunks/s", "relay", True)


def bench_supervisor(args):
    binary = ROOT / "build/release/bench/supervisor_bench"
    if not binary.exists():
        print("supervisor_bench: not built (cmake --build --preset release --target hm_bench_supervisor_bench)")
        return
    out = subprocess.run([str(binary), "--benchmark_format=console"], capture_output=True, text=True)
    for line in out.stdout.splitlines():
        if "vs_plain" in line or line.startswith("BM_"):
            print(line)
    print(f"[{load()}]")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=5, help="each wrk run")
    parser.add_argument("--workspaces", type=lambda s: [int(x) for x in s.split(",")], default=[100, 1600, 10000])
    parser.add_argument("--sockets", type=int, default=2000)
    parser.add_argument("--chunks", type=int, default=100000)
    parser.add_argument("--chunk-bytes", type=int, default=20)
    parser.add_argument("--only", default="http,streaming,workspaces,sockets,start,dry-run,supervisor")
    parser.add_argument("--build", type=Path, default=ROOT / "build/release")
    args = parser.parse_args()
    only = set(args.only.split(","))

    desktop = args.build / "desktop/hollowmere-desktop"
    launch = args.build / "launcher/hm-launch"
    for tool in ("wrk", "nginx", "node", "Xvfb", "dbus-run-session"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/setup.sh installs it")
    print(f"service_vs_references: {desktop} [{load()}]")

    root = Path(tempfile.mkdtemp(prefix="hm-bench-"))
    lock = open(PORT_LOCK, "w")
    fcntl.flock(lock, fcntl.LOCK_EX)  # the fixed port is shared with the desktop tests
    service = Service(desktop, root / "data")
    nginx = node = None
    try:
        service.start_display()
        service.start()
        nginx = Nginx(root / "nginx")
        node = NodeHttp(root, service.token())
        if "http" in only:
            bench_http(args, service, nginx, node)
        if "streaming" in only:
            bench_streaming(args, service, root)
        if "workspaces" in only:
            bench_workspaces(args, service, nginx)
        if "sockets" in only:
            bench_sockets(args, service, root)
        if "start" in only:
            bench_start(args, service, root)
        if "dry-run" in only and launch.exists():
            bench_dry_run(args, launch, root)
    finally:
        for p in (node, nginx):
            if p:
                p.close()
        service.close()
        fcntl.flock(lock, fcntl.LOCK_UN)
        shutil.rmtree(root, ignore_errors=True)
    if "supervisor" in only:
        bench_supervisor(args)


if __name__ == "__main__":
    main()
