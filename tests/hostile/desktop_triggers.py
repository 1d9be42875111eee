#!/usr/bin/env python3
"""The desktop program against what hostile peers and careless users send.

Starts hollowmere-desktop under a session bus of its own and a virtual X
server, with a private home, a desktop session's usual soft limit of 1,024
descriptors and the scripted agent of tests/peers as its built-in agent, and
hits it in turn with each trigger below. After each trigger the health route
must answer and the program's resident memory must come back within 10% of
where it was before the trigger. Prints a table, one row per trigger, with
the machine's load; exits 1 when any failed.

    tests/hostile/desktop_triggers.py [PROGRAM]

PROGRAM defaults to build/release/desktop/hollowmere-desktop. The program
listens on its fixed port 12358: run this where nothing else does (it refuses
to start when the port is taken), for instance in a network namespace of its
own, as root:

    unshare -n sh -c 'ip link set lo up && tests/hostile/desktop_triggers.py'

The suite runs it on the ci build's program as hm_desktop_hostile_triggers.

Needs node (scripts/setup.sh), curl, git, dbus-run-session, xvfb-run and
prlimit.
"""

import concurrent.futures
import contextlib
import http.client
import json
import os
import pathlib
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parents[2]
PEERS = ROOT / "tests" / "peers"
PORT = 12358
BASE = f"http://127.0.0.1:{PORT}"
HEALTH = BASE + "/hm/api/service/health"

WS_CLIENT = r"""
import WebSocket from "ws";
const [url, frame, until, limit] = process.argv.slice(1);
const ws = new WebSocket(url);
const seen = [];
const done = (code, text) => { console.log(text); ws.terminate(); process.exit(code); };
setTimeout(() => done(1, "timed out after " + seen.slice(-3).join(" ")), Number(limit));
ws.on("open", () => ws.send(frame));
ws.on("message", (data) => {
  const text = data.toString();
  seen.push(text.slice(0, 300));
  if (new RegExp(until).test(text)) done(0, text.slice(0, 300));
});
ws.on("error", (e) => done(1, String(e)));
ws.on("close", (code, reason) => done(1, `closed ${code} ${reason}`));
"""

AGENT = """
process.argv.push("--record=" + process.env.HM_HOSTILE_RECORD, "--steps-from-prompt", "--prompt=chunk:Hi", "--mcp-acp");
await import(process.env.HM_HOSTILE_SCRIPTED);
"""


def health_ok(limit=5.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with urllib.request.urlopen(HEALTH, timeout=1) as reply:
                if reply.status == 200:
                    return True
        except (urllib.error.URLError, OSError):
            pass
        time.sleep(0.1)
    return False


def descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


class Desktop:
    def __init__(self, program, home):
        self.home = home
        self.data = home / "data"
        self.data.mkdir(parents=True)
        (self.data / "settings.json").write_text(json.dumps({"onboarded": True}))
        runtime = home / "run"
        runtime.mkdir(mode=0o700)
        (home / "agent.mjs").write_text(AGENT)
        env = dict(os.environ, HOME=str(home), HOLLOWMERE_DATA_DIR=str(self.data), XDG_RUNTIME_DIR=str(runtime),
                   HOLLOWMERE_HM_AGENT_PATH=str(home / "agent.mjs"), HM_HOSTILE_RECORD=str(home / "agent.jsonl"),
                   HM_HOSTILE_SCRIPTED=str(PEERS / "scripted_acp_agent.mjs"), WEBKIT_DISABLE_COMPOSITING_MODE="1")
        pid_file = home / "pid"
        script = f"ulimit -Sn 1024; echo $$ > '{pid_file}'; exec '{program}'"
        self.log = open(home / "desktop.log", "w")
        # The display is searched from a number of this run's own, as
        # tests/window_session.sh says why.
        xvfb = ["xvfb-run", "-a", "-n", str(100 + os.getpid() % 10000)]
        self.process = subprocess.Popen(["dbus-run-session", "--", *xvfb, "sh", "-c", script], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        end = time.monotonic() + 30
        while not pid_file.exists() and time.monotonic() < end:
            time.sleep(0.1)
        self.pid = int(pid_file.read_text())
        if not health_ok(90):
            raise SystemExit("the desktop program did not answer its health route")
        auth = json.loads((self.data / "auth.json").read_text())
        self.token = auth["token"]
        self.mcp_token = auth["mcp_token"]
        self.calls = 0

    def stop(self):
        try:
            os.killpg(self.process.pid, 15)
            self.process.wait(20)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            os.killpg(self.process.pid, 9)

    def chat(self, chat_id, frame, until, limit_ms=60000):
        url = f"ws://127.0.0.1:{PORT}/hm/ws/chat?chat_id={chat_id}&token={self.token}"
        run = subprocess.run(["node", "--input-type=module", "-e", WS_CLIENT, url, json.dumps(frame), until,
                              str(limit_ms)], cwd=PEERS, capture_output=True, text=True)
        return run.returncode == 0, (run.stdout + run.stderr[-2000:]).strip()

    def curl(self, *args, token=True, limit=30):
        argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", str(limit)]
        if token:
            argv += ["-H", f"Authorization: Bearer {self.token}"]
        run = subprocess.run(argv + list(args), capture_output=True, text=True)
        code, took = (run.stdout.split() + ["0", "0"])[:2]
        return int(code), float(took)


    def post(self, path, body, token):
        request = urllib.request.Request(BASE + path, data=json.dumps(body).encode(), method="POST",
                                         headers={"Authorization": f"Bearer {token}",
                                                  "Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=120) as reply:
            return reply.read()

    # A committed repository in the built-in workspaces folder, which counts
    # as registered, and a new thread of the built-in agent on it: its id and
    # its chat's.
    def thread_in_repository(self, name):
        repo = self.data / "workspaces" / name
        repo.mkdir(parents=True)
        git = ["git", "-c", "user.name=Hostile", "-c", "user.email=hostile@example.invalid", "-C", str(repo)]
        (repo / "README.md").write_text("hello\n")
        for args in (["init", "-q"], ["add", "README.md"], ["commit", "-q", "-m", "first"]):
            subprocess.run(git + args, check=True, capture_output=True)
        made = json.loads(self.post("/hm/api/workspace-threads/init",
                                    {"agent_id": "hm-agent", "workspace_path": str(repo)}, self.token))
        return repo, made["thread_id"], made["chat_id"]

    # A step that has the agent make the tool call, from a file it reads.
    def tool_step(self, name, arguments):
        self.calls += 1
        file = self.home / f"call-{self.calls}.json"
        file.write_text(json.dumps({"method": "tools/call", "params": {"name": name, "arguments": arguments}}))
        return f"mcp-call:@{file}"

    def start_subagent(self, chat_id, thread_id, repo, name, task):
        step = self.tool_step("hm_mcp_initialize_subagents",
                              {"thread_id": thread_id, "cwd": str(repo), "mode": "parallel",
                               "agents": [{"name": name, "agent_kind": "hm-agent", "task": task}]})
        return self.chat(chat_id, prompt([step, "chunk:fanned-out"]), said("fanned-out"))

    # The whole text of a wait for the thread's subagents, as an agent's MCP
    # client gets it over HTTP.
    def wait_for_subagents(self, thread_id, timeout_ms):
        body = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                "params": {"name": "hm_mcp_wait_for_subagents",
                           "arguments": {"thread_id": thread_id, "timeout_ms": timeout_ms}}}
        answer = self.post("/hm/mcp", body, self.mcp_token)
        return len(answer), json.loads(json.loads(answer)["result"]["content"][0]["text"])


# A frame of the agent's own that says `marker`, not the echo of the user's
# message that asked for it.
def said(marker):
    return f"^(?!.*user_message_chunk).*{marker}"


# A message whose text is the scripted agent's steps, to the built-in agent
# (the scripted agent here).
def prompt(steps):
    return {"type": "message", "text": "\n".join(steps), "agent": "hm-agent", "profileId": "direct"}


def trigger_vendor_agent(d):
    return d.chat("vendor", {"type": "message", "text": "hi", "agent": "cursor", "profileId": "direct"},
                  "is not installed")


def trigger_deep_line(d):
    return d.chat("deep", prompt(["deep-update:200000", "chunk:after-deep"]), said("after-deep"))


def trigger_deep_report(d):
    repo, thread, chat = d.thread_in_repository("deep-report")
    ok, text = d.start_subagent(chat, thread, repo, "Deep", "deep-report:100000")
    if not ok:
        return False, text
    size, waited = d.wait_for_subagents(thread, 120000)
    agent = (waited.get("agents") or [{}])[0]
    # Refused as a report, the subagent ends in error; nothing of the nesting
    # comes back to the host.
    ok = waited.get("completed") is True and agent.get("status") == "error" and size < 64 * 1024
    return ok, f"the wait answered {size} bytes, the subagent {agent.get('status')}: {agent.get('last_error')}"


def trigger_abandoned_waits(d):
    repo, thread, chat = d.thread_in_repository("waits")
    release = d.home / "release-waiter"
    ok, text = d.start_subagent(chat, thread, repo, "Waiter", f"wait-file:{release}\nreport:completed:Waited")
    if not ok:
        return False, text
    before = descriptors(d.pid)
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                       "params": {"name": "hm_mcp_wait_for_subagents",
                                  "arguments": {"thread_id": thread, "timeout_ms": 3600000}}})
    head = (f"POST /hm/mcp HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nAuthorization: Bearer {d.mcp_token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n")
    waits = [socket.create_connection(("127.0.0.1", PORT), timeout=5) for _ in range(30)]
    for s in waits:
        s.sendall((head + body).encode())
    end = time.monotonic() + 20
    while descriptors(d.pid) < before + 30 and time.monotonic() < end:
        time.sleep(0.05)
    held = descriptors(d.pid)
    for s in waits:
        s.close()
    gone = time.monotonic()
    while descriptors(d.pid) > before and time.monotonic() < gone + 20:
        time.sleep(0.02)
    took = time.monotonic() - gone
    after = descriptors(d.pid)
    release.touch()
    _, waited = d.wait_for_subagents(thread, 60000)
    ok = held >= before + 30 and after <= before and took < 1 and waited.get("completed") is True
    return ok, (f"descriptors {before}, {held} while waiting, {after} {took:.2f} s after the clients left; "
                f"the subagent then {(waited.get('agents') or [{}])[0].get('status')}")


def trigger_file_size_limit(d):
    logs = sorted((d.data / "logs" / "runtime").glob("hollowmere.log.*"))
    size = logs[-1].stat().st_size if logs else 0
    subprocess.run(["prlimit", "--pid", str(d.pid), f"--fsize={size}:"], check=True)
    try:
        # The agent started for the turn inherits the limit and may die of its
        # own next write, which the program must tell as it tells any failed
        # start; the program itself must live and answer.
        ok, text = d.chat("fsize", prompt(["chunk:past-the-limit"]), '"active":false')
        return ok and health_ok(), text
    finally:
        subprocess.run(["prlimit", "--pid", str(d.pid), "--fsize=unlimited:"], check=True)


def trigger_long_line(d):
    return d.chat("long", prompt(["long-line:200000000", "chunk:after-long"]), said("after-long"), 120000)


def trigger_dead_agent_with_child(d):
    pid_file = d.home / "grandchild"
    ok, text = d.chat("orphan", prompt([f"exit-leaving-child:{pid_file}"]), '"active":false', 20000)
    ended = time.monotonic()
    grandchild = int(pid_file.read_text()) if pid_file.exists() else 0
    while grandchild and pathlib.Path(f"/proc/{grandchild}").exists() and time.monotonic() < ended + 10:
        time.sleep(0.05)
    gone = grandchild and not pathlib.Path(f"/proc/{grandchild}").exists()
    took = time.monotonic() - ended
    return ok and bool(gone), text + f" (its child {grandchild} {'ended' if gone else 'still runs'} {took:.2f} s later)"


def trigger_fifo_downloads(d):
    folder = d.data / ".cache" / "web-uploads" / "planted"
    folder.mkdir(parents=True, exist_ok=True)
    for i in range(8):
        os.mkfifo(folder / f"f{i}")
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        downloads = [pool.submit(d.curl, "-G", "--data-urlencode", f"uri={folder / f'f{i}'}",
                                 BASE + "/hm/api/chat/files/download", limit=10) for i in range(8)]
        time.sleep(0.5)
        settings = d.curl(BASE + "/hm/api/settings")
        dashboard = d.curl(BASE + "/hm/", token=False)
        answers = [f.result()[0] for f in downloads]
    ok = settings[0] == 200 and settings[1] < 0.1 and dashboard[1] < 0.1 and all(a == 404 for a in answers)
    return ok, f"downloads {answers}, settings {settings}, dashboard {dashboard}"


def trigger_big_bodies(d):
    body = d.home / "body"
    with open(body, "wb") as f:
        f.truncate(60 * 1024 * 1024)
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        answers = [pool.submit(d.curl, "-X", "POST", "--data-binary", f"@{body}", "-H",
                               "Content-Type: application/octet-stream", BASE + "/hm/api/chat/uploads?filename=a.bin",
                               token=False) for _ in range(6)]
        codes = [a.result()[0] for a in answers]
    body.unlink()
    return all(c == 401 for c in codes), f"answers {codes}"


def descriptors_back_to(pid, count, limit=30.0):
    """Waits until the program holds at most `count` descriptors again."""
    end = time.monotonic() + limit
    while descriptors(pid) > count and time.monotonic() < end:
        time.sleep(0.05)


def trigger_many_sockets(d):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    before = descriptors(d.pid)
    held = []
    try:
        for _ in range(2000):
            held.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        return health_ok(), f"{len(held)} sockets held"
    finally:
        for s in held:
            s.close()
        # The program closes its ends as it reads the closes, on a loaded
        # machine well after ours: the next trigger counts its descriptors.
        descriptors_back_to(d.pid, before)


def nofile_limit(pid):
    for line in pathlib.Path(f"/proc/{pid}/limits").read_text().splitlines():
        if line.startswith("Max open files"):
            soft, hard = line.split()[3:5]
            return soft, hard
    raise SystemExit("no open-file limit in /proc")


# Past what the soft limit test shows: with the hard limit at 1,024 too, the
# table can really fill. The program keeps its last descriptors for its own
# work (its files, a child's pipes, what GLib opens: GLib ends the program
# when it cannot make one), so connections fill it up to those and the next
# is told the table is full. The program closes a connection whose head has
# not come in 30 s: the table is filled in batches while it has room, so that
# the fill and the probes end well within that.
HEAD_TIME = 30


def page_status(connection):
    """The dashboard's status on a kept http.client connection; 0 when it failed."""
    try:
        connection.request("GET", "/hm/")
        reply = connection.getresponse()
        reply.read()
        return reply.status
    except (OSError, http.client.HTTPException):
        return 0


def fill_table(pid, limit):
    """Connections until the program says its table is full; the held connections, how long the fill took and the
    status that ended it (0: none came)."""
    held = []
    first = time.monotonic()
    end = first + HEAD_TIME * 2 / 3
    # Well short of what the program keeps for itself, in batches that send
    # nothing, each waited for until it is accepted (a loaded machine may take
    # many seconds: one took more than 10 with the table at 958 of 1,024).
    while time.monotonic() < end and (count := descriptors(pid)) < limit - 160:
        batch = min(128, limit - 160 - count)
        for _ in range(batch):
            held.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        while descriptors(pid) < count + batch and time.monotonic() < end:
            time.sleep(0.005)
    # Then one at a time, each asking for the page and kept, until one is refused.
    while time.monotonic() < end:
        connection = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
        status = page_status(connection)
        if status != 200:
            connection.close()
            return held, time.monotonic() - first, status
        held.append(connection)
    return held, time.monotonic() - first, None


def trigger_full_table(d):
    soft, hard = nofile_limit(d.pid)
    subprocess.run(["prlimit", "--pid", str(d.pid), "--nofile=1024:1024"], check=True)
    held = []
    # A connection from before the fill, kept open: the program's own work on
    # it must go on with the table full of others.
    kept = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    try:
        before = page_status(kept)
        more, took, refusal = fill_table(d.pid, 1024)
        held += more
        full = descriptors(d.pid)
        other = d.curl(BASE + "/hm/", token=False, limit=10)
        # A flood of connections that never send a byte, onto what is left.
        for _ in range(64):
            held.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        time.sleep(0.5)
        flooded = descriptors(d.pid)
        again = page_status(kept)
        alive = health_ok(10)
        ok = before == 200 and refusal == 503 and other[0] == 503 and again == 200 and alive and flooded < 1024
        detail = (f"{len(held)} sockets held, {full} descriptors open, {flooded} after a flood of 64; the fill ended by "
                  f"{refusal} in {took:.1f} s; the dashboard {other[0]}, on the kept connection {before} and {again}; "
                  f"health {alive}")
        return ok, detail
    finally:
        kept.close()
        for s in held:
            s.close()
        # Raising the hard limit again needs CAP_SYS_RESOURCE, which a sandbox
        # may not give: this trigger runs last.
        subprocess.run(["prlimit", "--pid", str(d.pid), f"--nofile={soft}:{hard}"], capture_output=True)


TRIGGERS = [
    ("a vendor-script agent", trigger_vendor_agent),
    ("a 200,000-deep line from an agent", trigger_deep_line),
    ("a 100,000-deep subagent report", trigger_deep_report),
    ("a file-size limit (prlimit --fsize)", trigger_file_size_limit),
    ("a 200 MB line from an agent", trigger_long_line),
    ("a dead agent with a living child", trigger_dead_agent_with_child),
    ("eight FIFO downloads", trigger_fifo_downloads),
    ("30 abandoned MCP waits", trigger_abandoned_waits),
    ("six 60 MiB bodies without a token", trigger_big_bodies),
    ("2,000 sockets under a soft limit of 1,024", trigger_many_sockets),
    ("a full descriptor table (hard limit 1,024 too)", trigger_full_table),
]


def load():
    return pathlib.Path("/proc/loadavg").read_text().split()[:3]


def main():
    program = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/release/desktop/hollowmere-desktop")
    for tool in ("node", "curl", "git", "dbus-run-session", "xvfb-run", "prlimit"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing")
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", PORT)) == 0:
            raise SystemExit(f"port {PORT} is taken")
    failed = 0
    print(f"load {' '.join(load())} on {os.cpu_count()} cores at the start", flush=True)
    print("| trigger | health | RSS before | RSS after | after/before | result | what was seen | load |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- |", flush=True)
    # HM_HOSTILE_KEEP=1 keeps the program's home, its log and the agents' records.
    keep = tempfile.mkdtemp(prefix="hm-hostile-") if os.environ.get("HM_HOSTILE_KEEP") else None
    with tempfile.TemporaryDirectory(prefix="hm-hostile-") if not keep else contextlib.nullcontext(keep) as tmp:
        print(f"home {tmp}", flush=True)
        desktop = Desktop(program.resolve(), pathlib.Path(tmp))
        try:
            # One ordinary turn first: what the first chat sets up for good is
            # no trigger's.
            warm, text = desktop.chat("warm-up", prompt(["chunk:warmed-up"]), said("warmed-up"))
            if not warm:
                raise SystemExit(f"an ordinary turn did not end: {text}")
            time.sleep(2)
            for name, trigger in TRIGGERS:
                before = rss_kib(desktop.pid)
                try:
                    ok, detail = trigger(desktop)
                except Exception as e:  # one trigger's own fault must not hide the others' rows
                    ok, detail = False, f"the trigger failed: {e!r}"
                alive = health_ok()
                after = rss_kib(desktop.pid)
                for _ in range(50):
                    if after <= before * 1.1:
                        break
                    time.sleep(0.2)
                    after = rss_kib(desktop.pid)
                good = ok and alive and after <= before * 1.1
                failed += not good
                detail = detail.replace("|", "/").replace("\n", " ")
                print(f"| {name} | {'yes' if alive else 'no'} | {before / 1024:.1f} MiB | {after / 1024:.1f} MiB | "
                      f"{after / before:.3f} | {'ok' if good else 'FAIL'} | {detail} | {' '.join(load())} |",
                      flush=True)
        finally:
            desktop.stop()
    print(f"load {' '.join(load())} at the end; {failed} of {len(TRIGGERS)} failed", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
