#!/usr/bin/env python3
"""The desktop program against what hostile peers and careless users send.

Starts hollowmere-desktop under a session bus of its own and a virtual X
server, with a private home, a desktop session's usual soft limit of 1,024
descriptors and the scripted agent of tests/peers as its built-in agent, and
hits it in turn with each trigger below. After each trigger the health route
must answer and the program's resident memory must come back within 10% of
where it was before the trigger. Prints one line per trigger; exits 1 when
any failed.

    tests/hostile/desktop_triggers.py [PROGRAM]

PROGRAM defaults to build/release/desktop/hollowmere-desktop. The program
listens on its fixed port 12358: run this where nothing else does (it refuses
to start when the port is taken). Needs node (scripts/setup.sh), curl,
dbus-run-session, xvfb-run and prlimit.
"""

import concurrent.futures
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
const [url, frame, until, limit] = process.argv.slice(2);
const ws = new WebSocket(url);
const done = (code, text) => { console.log(text); ws.terminate(); process.exit(code); };
setTimeout(() => done(1, "timed out"), Number(limit));
ws.on("open", () => ws.send(frame));
ws.on("message", (data) => {
  const text = data.toString();
  if (new RegExp(until).test(text)) done(0, text.slice(0, 300));
});
ws.on("error", (e) => done(1, String(e)));
"""

AGENT = """
process.argv.push("--record=" + process.env.HM_HOSTILE_RECORD, "--steps-from-prompt", "--prompt=chunk:Hi");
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
        self.process = subprocess.Popen(["dbus-run-session", "--", "xvfb-run", "-a", "sh", "-c", script], env=env,
                                        stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        end = time.monotonic() + 30
        while not pid_file.exists() and time.monotonic() < end:
            time.sleep(0.1)
        self.pid = int(pid_file.read_text())
        if not health_ok(90):
            raise SystemExit("the desktop program did not answer its health route")
        self.token = json.loads((self.data / "auth.json").read_text())["token"]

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
        return run.returncode == 0, run.stdout.strip()

    def curl(self, *args, token=True, limit=30):
        argv = ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", str(limit)]
        if token:
            argv += ["-H", f"Authorization: Bearer {self.token}"]
        run = subprocess.run(argv + list(args), capture_output=True, text=True)
        code, took = (run.stdout.split() + ["0", "0"])[:2]
        return int(code), float(took)


def prompt(steps):
    return {"type": "message", "text": "\n".join(steps)}


def trigger_vendor_agent(d):
    return d.chat("vendor", {"type": "message", "text": "hi", "agent": "cursor", "profileId": "direct"},
                  "is not installed")


def trigger_deep_line(d):
    return d.chat("deep", prompt(["deep-update:200000", "chunk:after-deep"]), "after-deep")


def trigger_file_size_limit(d):
    logs = sorted((d.data / "logs" / "runtime").glob("hollowmere.log.*"))
    size = logs[-1].stat().st_size if logs else 0
    subprocess.run(["prlimit", "--pid", str(d.pid), f"--fsize={size}:"], check=True)
    try:
        ok, text = d.chat("fsize", prompt(["chunk:past-the-limit"]), "past-the-limit")
        return ok and health_ok(), text
    finally:
        subprocess.run(["prlimit", "--pid", str(d.pid), "--fsize=unlimited:"], check=True)


def trigger_long_line(d):
    return d.chat("long", prompt(["long-line:200000000", "chunk:after-long"]), "after-long", 120000)


def trigger_dead_agent_with_child(d):
    pid_file = d.home / "grandchild"
    ok, text = d.chat("orphan", prompt([f"exit-leaving-child:{pid_file}"]), '"active":false', 20000)
    time.sleep(1)
    grandchild = int(pid_file.read_text()) if pid_file.exists() else 0
    gone = grandchild and not pathlib.Path(f"/proc/{grandchild}").exists()
    return ok and bool(gone), text + f" (its child {grandchild} {'ended' if gone else 'still runs'})"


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


def trigger_many_sockets(d):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4096)), hard))
    held = []
    try:
        for _ in range(2000):
            held.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
        return health_ok(), f"{len(held)} sockets held"
    finally:
        for s in held:
            s.close()


TRIGGERS = [
    ("a vendor-script agent", trigger_vendor_agent),
    ("a 200,000-deep line from an agent", trigger_deep_line),
    ("a file-size limit (prlimit --fsize)", trigger_file_size_limit),
    ("a 200 MB line from an agent", trigger_long_line),
    ("a dead agent with a living child", trigger_dead_agent_with_child),
    ("eight FIFO downloads", trigger_fifo_downloads),
    ("six 60 MiB bodies without a token", trigger_big_bodies),
    ("2,000 sockets under a soft limit of 1,024", trigger_many_sockets),
]


def main():
    program = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build/release/desktop/hollowmere-desktop")
    for tool in ("node", "curl", "dbus-run-session", "xvfb-run", "prlimit"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing")
    with socket.socket() as probe:
        if probe.connect_ex(("127.0.0.1", PORT)) == 0:
            raise SystemExit(f"port {PORT} is taken")
    failed = 0
    with tempfile.TemporaryDirectory(prefix="hm-hostile-") as tmp:
        desktop = Desktop(program.resolve(), pathlib.Path(tmp))
        try:
            for name, trigger in TRIGGERS:
                before = rss_kib(desktop.pid)
                ok, detail = trigger(desktop)
                alive = health_ok()
                after = rss_kib(desktop.pid)
                for _ in range(50):
                    if after <= before * 1.1:
                        break
                    time.sleep(0.2)
                    after = rss_kib(desktop.pid)
                good = ok and alive and after <= before * 1.1
                failed += not good
                print(f"{'ok  ' if good else 'FAIL'} {name}: health {'answers' if alive else 'silent'}, "
                      f"memory {before // 1024} MiB -> {after // 1024} MiB; {detail}", flush=True)
        finally:
            desktop.stop()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
