// chooser_loop.mjs [minutes]: GTK's file and folder chooser opened from the
// real window again and again for that long (30 minutes unless told), and
// handled as people and window managers handle it: Escape at once, Cancel,
// a typed path with Return, a typed path left mid-completion, a place that is
// not there, the window manager's close, a second open while one is up, a
// minimized chooser asked for again, a chooser stopped before its dialog
// shows, and the chooser killed outright as a GTK abort would end it. After every round the service must still answer and the
// page must have heard how the chooser ended; a chooser that does not appear
// must be answered as such. Started by tests/hostile/chooser_loop.sh, which gives it an X server
// with a window manager; the program is run as the automation build with
// G_DEBUG=fatal-criticals, so a GTK critical in the program's own process is
// the end of it.
//
// Prints a line a minute (rounds, what the chooser did, the machine's load)
// and exits non-zero at the first round after which the service did not
// answer or a chooser would not close, and at the end when a chooser did not
// appear.

import { execFile } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { readFile, readdir } from "node:fs/promises";
import { freemem, loadavg } from "node:os";
import { join } from "node:path";
import { promisify } from "node:util";
import { SERVICE_PORT, eventually, sleep } from "../browser/harness.mjs";
import { startWindow } from "./session.mjs";

const run = promisify(execFile);
const minutes = Number(process.argv[2] ?? 30);
const xdotool = (...args) => run("xdotool", args, { timeout: 15_000 });

// xdotool's search ends with status 1 both when nothing matches and when its
// walk of the window tree was cut short (an X error on a window that went
// mid-walk, as GTK's completion pop-ups do; its own time limit on a loaded
// machine): only a quiet status 1 means no such window, the others are asked
// again.
const searchErrors = [];
async function windowsNamed(title, { visible = true } = {}) {
  const args = ["search", ...(visible ? ["--onlyvisible"] : []), "--name", `^${title}$`];
  for (let tries = 0; ; tries += 1) {
    try {
      return (await xdotool(...args)).stdout.trim().split("\n").filter(Boolean);
    } catch (error) {
      if (error.code === 1 && !error.killed && !String(error.stderr ?? "").trim()) return [];
      searchErrors.push(`${new Date().toISOString()} ${String(error.stderr ?? "").trim() || error.message}`);
      if (tries >= 10) throw error;
      await sleep(200);
    }
  }
}

async function chooserWindow(title, ms = 20_000) {
  return eventually(async () => (await windowsNamed(title))[0] ?? null, { timeout: ms, what: `the chooser "${title}"` });
}

async function gone(title, ms) {
  try {
    await eventually(async () => (await windowsNamed(title)).length === 0, { timeout: ms, what: "the chooser to close" });
    return true;
  } catch {
    return false;
  }
}

async function focused(id) {
  await xdotool("windowactivate", "--sync", id).catch(() => {});
}

const type = (text) => xdotool("type", "--delay", "15", text);
const key = (...keys) => xdotool("key", "--clearmodifiers", ...keys);

// Each does what its name says to an open chooser; the answer the page should
// hear is checked against `expect` ("path", "none", "either", "error").
const actions = [
  { name: "Escape at once", expect: "none", act: async () => key("Escape") },
  {
    name: "Cancel",
    expect: "none",
    act: async (id) => {
      await focused(id);
      await key("alt+c");
    },
  },
  {
    name: "a typed folder and Return",
    expect: "either",
    act: async (id, place) => {
      await focused(id);
      await key("ctrl+l");
      await type(place);
      await key("Return");
      await sleep(500);
      await key("Return");
    },
  },
  {
    name: "a path left mid-completion",
    expect: "none",
    act: async (id) => {
      await focused(id);
      await key("ctrl+l");
      await type("/usr/sh");
      await sleep(150);
      await key("Down", "Escape", "Escape");
    },
  },
  {
    name: "a place that is not there",
    expect: "none",
    act: async (id) => {
      await focused(id);
      await key("ctrl+l");
      await type("/no/such/place/here");
      await key("Return");
      await sleep(300);
      await key("Escape", "Escape");
    },
  },
  {
    name: "the window manager's close",
    expect: "none",
    act: async (id) => {
      // Openbox's own close key: the window manager asks the window to close.
      await focused(id);
      await key("alt+F4");
    },
  },
  {
    name: "typing while it maps, then Escape",
    expect: "none",
    early: true,
    act: async () => {
      await key("ctrl+l");
      await type("/tm");
      await key("Escape", "Escape");
    },
  },
  {
    // A person who lost the chooser clicks Choose again: the click is turned
    // down, and the chooser comes back into sight.
    name: "minimized, then asked again",
    expect: "none",
    act: async (id, place, title) => {
      await xdotool("windowminimize", "--sync", id);
      const second = await secondPick({ directory: true, title: `${title} again` });
      if (second.ok) throw new Error(`a second chooser was opened beside "${title}": ${JSON.stringify(second)}`);
      const back = await chooserWindow(title, 15_000).catch(() => null);
      if (!back) throw new Error(`the minimized chooser "${title}" did not come back when asked again`);
      await focused(back);
      await key("Escape");
    },
  },
  {
    // A chooser whose process stalls before its dialog shows, as one paged in
    // from disk on a machine short of memory did: the program gives it up
    // and the page hears so.
    name: "stopped before it shows",
    stall: true,
  },
  {
    name: "killed as an abort would end it",
    expect: "error",
    act: async (id) => {
      const { stdout } = await xdotool("getwindowpid", id);
      process.kill(Number(stdout.trim()), "SIGABRT");
    },
  },
];

const window = await startWindow({ env: () => ({ G_DEBUG: "fatal-criticals" }) });
const driver = window.driver;
const place = join(window.data, "a folder to choose");
mkdirSync(place, { recursive: true });
writeFileSync(join(place, "file.txt"), "x");

const openPick = (options) =>
  driver.executeScript(
    `window.__loopPick = null;
     window.__HOLLOWMERE__.pick(arguments[0]).then(
       (value) => { window.__loopPick = { ok: true, value }; },
       (error) => { window.__loopPick = { ok: false, value: String(error) }; });`,
    options,
  );
const pickAnswer = (ms) =>
  eventually(() => driver.executeScript("return window.__loopPick"), { timeout: ms, what: "the page's answer" });
const secondPick = (options) =>
  driver.executeAsyncScript(
    `const [options, done] = arguments;
     window.__HOLLOWMERE__.pick(options).then((value) => done({ ok: true, value }), (error) => done({ ok: false, value: String(error) }));`,
    options,
  );

// What became of a chooser that did not show: its process (state, kernel
// wait, age), where each of its threads stands, and whether X has a window of
// that name at all, mapped or not.
async function chooserState(title) {
  const out = [];
  const { stdout: table } = await run("ps", ["-eo", "pid,ppid,stat,wchan:32,etime,args"], { maxBuffer: 1 << 24 });
  const rows = table.split("\n");
  const lines = rows.filter((line) => line.includes(`--hm-chooser`) && line.includes(title));
  out.push(lines.length ? lines.join("\n") : `no process of the chooser "${title}"`);
  // A child the program forked that never reached its exec (it would still
  // bear the program's own command line) is a chooser too.
  const programPid = String(await ownProgram());
  const program = rows.find((line) => line.trim().split(/\s+/)[0] === programPid);
  const forked = rows.filter((line) => {
    const [pid, ppid] = line.trim().split(/\s+/);
    return ppid === programPid && line.includes(process.env.HM_AUTOMATION_BIN) && !lines.includes(line) && pid;
  });
  out.push(`the program: ${program ?? "not found"}`);
  if (forked.length) out.push(`its children of its own program that are no chooser:\n${forked.join("\n")}`);
  // Every child, whatever its command line reads as mid-exec, and the
  // machine's memory and disk pressure: a loaded machine short of memory
  // pages the program in from disk again.
  const children = rows.filter((line) => line.trim().split(/\s+/)[1] === programPid);
  out.push(`all its children:\n${children.join("\n") || "none"}`);
  if (programPid) {
    const { stdout: threads } = await run("ps", ["-L", "-o", "tid,stat,wchan:32,comm", "-p", programPid]).catch(() => ({ stdout: "" }));
    out.push(`the program's threads:\n${threads.trim()}`);
  }
  const pressure = (what) => readFile(`/proc/pressure/${what}`, "utf8").then((t) => t.trim().replace(/\n/g, "; "), () => "unknown");
  out.push(`memory: ${(freemem() / 2 ** 20).toFixed(0)} MB free; pressure ${await pressure("memory")}; disk ${await pressure("io")}`);
  lines.push(...forked);
  for (const line of lines) {
    const pid = line.trim().split(/\s+/)[0];
    const traced = await run("gdb", ["-p", pid, "-batch", "-ex", "thread apply all bt 30"], {
      timeout: 120_000,
      maxBuffer: 1 << 24,
    }).catch((e) => ({ stdout: `gdb: ${e.message}\n${e.stdout ?? ""}` }));
    out.push(traced.stdout.split("\n").filter((l) => /^(Thread|#)/.test(l)).join("\n"));
  }
  const ids = await windowsNamed(title, { visible: false }).catch((e) => [`(no answer: ${e.message})`]);
  out.push(`X windows of that name, mapped or not: ${ids.join(" ") || "none"}`);
  // Whether the window manager holds it out of sight (another desktop,
  // iconified, withdrawn) or X never mapped it.
  const x = (tool, ...args) =>
    run(tool, args, { timeout: 15_000 }).then(
      (r) => r.stdout.trim(),
      (e) => `${tool}: ${e.message}`,
    );
  out.push(`the screen: ${await x("xprop", "-root", "_NET_CURRENT_DESKTOP", "_NET_ACTIVE_WINDOW", "_NET_SHOWING_DESKTOP")}`);
  for (const id of ids) {
    const info = await x("xwininfo", "-id", id);
    out.push(`window ${id}: ${info.split("\n").filter((l) => /Map State|Absolute|Width|Height/.test(l)).map((l) => l.trim()).join("; ")}`);
    out.push(await x("xprop", "-id", id, "WM_STATE", "_NET_WM_STATE", "_NET_WM_DESKTOP", "WM_TRANSIENT_FOR", "_NET_FRAME_EXTENTS"));
  }
  return out.join("\n");
}

// 30 s: a machine short of memory pages the service in from disk again, and
// its answer has been seen to take over 10 s there while it still came.
// This run's program (other runs may use the same build beside it): the
// process of the automation build whose environment names this run's data
// folder.
let programId = null;
async function ownProgram() {
  if (programId) return programId;
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const [args, environment] = await Promise.all([
      readFile(`/proc/${entry}/cmdline`, "utf8").catch(() => ""),
      readFile(`/proc/${entry}/environ`, "utf8").catch(() => ""),
    ]);
    if (args.startsWith(`${process.env.HM_AUTOMATION_BIN}\0`) && !args.includes("--hm-chooser") && environment.includes(window.data)) {
      programId = Number(entry);
      return programId;
    }
  }
  throw new Error("this run's program is not among the processes");
}

// The chooser's process stopped (SIGSTOP) as soon as it is there, before
// its dialog maps; what the page hears of it, or a fault.
async function stallChooser(title) {
  const pid = await eventually(
    async () => {
      const found = await run("pgrep", ["-P", String(await ownProgram()), "-f", `[-]-hm-chooser [a-z]+ ${title} [0-9]+$`]).catch(
        () => ({ stdout: "" }),
      );
      return Number(found.stdout.trim().split("\n")[0]) || null;
    },
    { timeout: 60_000, what: `the chooser "${title}"'s process` },
  );
  process.kill(pid, "SIGSTOP");
  if ((await windowsNamed(title)).length) {
    process.kill(pid, "SIGCONT");
    const id = await chooserWindow(title, 5_000);
    await focused(id);
    await key("Escape");
    if (!(await gone(title, 10_000))) throw new Error(`the chooser "${title}" did not close after Escape`);
    const answer = await pickAnswer(15_000);
    if (!answer.ok) throw new Error(`the chooser "${title}" shown and escaped gave ${JSON.stringify(answer)}`);
    return "shown before it was stopped";
  }
  const answer = await pickAnswer(60_000).catch(async (error) => {
    process.stderr.write(`${await chooserState(title).catch((e) => `no state: ${e.message}`)}\n`);
    throw new Error(`${error.message} for the chooser "${title}" stopped before it showed`);
  });
  if (answer.ok || !/did not appear/.test(answer.value))
    throw new Error(`the page heard ${JSON.stringify(answer)} of the chooser "${title}" stopped before it showed`);
  const ended = await eventually(() => run("kill", ["-0", String(pid)]).then(() => false, () => true), {
    timeout: 10_000,
    what: "the stopped chooser to be ended",
  }).catch(() => false);
  if (!ended) throw new Error(`the stopped chooser "${title}" (${pid}) was not ended`);
  if ((await windowsNamed(title, { visible: false })).length)
    throw new Error(`the stopped chooser "${title}" left a window`);
  return "given up";
}

async function serviceAnswers() {
  const response = await fetch(`http://127.0.0.1:${SERVICE_PORT}/hm/api/service/health`, { signal: AbortSignal.timeout(30_000) });
  return response.status === 200;
}

let failure = null;
const seen = new Map();
const notShown = [];
const started = Date.now();
let lastReport = started;
let rounds = 0;
let slowest = 0;
try {
  await window.splashGone();
  while (Date.now() - started < minutes * 60_000) {
    const action = actions[rounds % actions.length];
    const title = `Chooser round ${rounds}`;
    // A file chooser every third round, on a different action each pass.
    await openPick({ directory: (rounds + Math.floor(rounds / actions.length)) % 3 !== 1, title });
    let id = null;
    if (action.stall) {
      const outcome = await stallChooser(title);
      const tally = `${action.name}: ${outcome}`;
      seen.set(tally, (seen.get(tally) ?? 0) + 1);
      if (!(await serviceAnswers())) throw new Error(`the service did not answer after round ${rounds} (${action.name})`);
      rounds += 1;
      continue;
    }
    if (!action.early) {
      const asked = Date.now();
      // An AddressSanitizer build of the whole program starts as the chooser:
      // on a loaded machine that takes a while, so a slow start is counted.
      // One not up after 15 s is recorded where it stands, before the
      // program's own limit ends it; the page must then hear that it did not
      // appear, and one that neither comes nor is answered is a fault, with
      // what the page and the service said meanwhile.
      id = await chooserWindow(title, 15_000).catch(() => null);
      if (!id) {
        process.stderr.write(
          `round ${rounds}: the chooser is not up after 15 s\n${await chooserState(title).catch((e) => `no state: ${e.message}`)}\n`,
        );
        id = await eventually(
          async () =>
            (await windowsNamed(title))[0] ??
            ((await driver.executeScript("return window.__loopPick")) ? "answered" : null),
          { timeout: 45_000, what: `the chooser "${title}" or the page's answer` },
        ).catch(async (error) => {
          const heard = await driver.executeScript("return window.__loopPick").catch((e) => String(e));
          const answers = await serviceAnswers().catch((e) => String(e));
          process.stderr.write(`${await chooserState(title).catch((e) => `no state: ${e.message}`)}\n`);
          throw new Error(`${error.message}; the page heard ${JSON.stringify(heard)}; the service answers: ${answers}`);
        });
      }
      if (id === "answered") {
        const heard = await driver.executeScript("return window.__loopPick");
        if (heard.ok || !/did not appear/.test(heard.value))
          throw new Error(`the page heard ${JSON.stringify(heard)} before the chooser "${title}" showed`);
        notShown.push(`round ${rounds} (${Math.round((Date.now() - asked) / 1000)} s): ${heard.value}`);
        seen.set("did not appear: error", (seen.get("did not appear: error") ?? 0) + 1);
        if (!(await serviceAnswers())) throw new Error(`the service did not answer after round ${rounds}`);
        rounds += 1;
        continue;
      }
      slowest = Math.max(slowest, Date.now() - asked);
      if (rounds % actions.length === 0) {
        // Another request while this one is up is turned down, and this one stays.
        const second = await secondPick({ directory: true, title: `${title} again` });
        if (second.ok) throw new Error(`a second chooser was opened beside "${title}": ${JSON.stringify(second)}`);
      }
      await action.act(id, place, title);
    } else {
      await sleep(50);
      await action.act(null, place, title);
      // The keys may have come before the chooser was there to take them.
      await chooserWindow(title, 20_000).catch(() => null);
    }
    // Whatever the action left open is closed so the next round can start
    // (GTK's first Escape may only close the location entry); a chooser that
    // three more cannot close is a fault.
    let open = !(await gone(title, 10_000));
    for (let tries = 0; open && tries < 3; tries += 1) {
      const still = await chooserWindow(title, 2_000).catch(() => null);
      if (still) await focused(still);
      await key("Escape");
      open = !(await gone(title, 3_000));
    }
    if (open) throw new Error(`the chooser "${title}" did not close after ${action.name}`);
    const answer = await pickAnswer(15_000).catch(async (error) => {
      process.stderr.write(`${await chooserState(title).catch((e) => `no state: ${e.message}`)}\n`);
      throw new Error(`${error.message} after ${action.name} in round ${rounds}`);
    });
    const kind = !answer.ok ? "error" : answer.value ? "path" : "none";
    const wrong =
      (action.expect === "error") !== (kind === "error") || (action.expect === "none" && kind === "path");
    const tally = `${action.name}: ${kind}${wrong ? " (unexpected)" : ""}`;
    seen.set(tally, (seen.get(tally) ?? 0) + 1);
    if (wrong) process.stderr.write(`round ${rounds}, ${action.name}: ${JSON.stringify(answer)}\n`);
    if (!(await serviceAnswers())) throw new Error(`the service did not answer after round ${rounds} (${action.name})`);
    rounds += 1;
    if (Date.now() - lastReport > 60_000) {
      lastReport = Date.now();
      const [one, five] = loadavg();
      process.stdout.write(
        `${new Date().toISOString()} ${rounds} rounds, load ${one.toFixed(1)} ${five.toFixed(1)}, slowest chooser ${slowest} ms, searches asked again ${searchErrors.length}; ${[...seen].map(([k, v]) => `${k} ${v}`).join("; ")}\n`,
      );
    }
  }
} catch (error) {
  failure = error;
}
const log = window.log();
const criticals = log.split("\n").filter((line) => /CRITICAL|Aborted|ERROR: AddressSanitizer/.test(line));
await window.close();
process.stdout.write(`${rounds} rounds in ${((Date.now() - started) / 60_000).toFixed(1)} min, the slowest chooser up in ${slowest} ms\n`);
for (const [k, v] of seen) process.stdout.write(`  ${k}: ${v}\n`);
if (criticals.length) process.stdout.write(`program log lines of note:\n${criticals.slice(0, 40).join("\n")}\n`);
if (searchErrors.length)
  process.stdout.write(`window searches asked again: ${searchErrors.length}, the first:\n${searchErrors.slice(0, 10).join("\n")}\n`);
// A chooser given up by the program is answered and leaves the window
// usable, but a chooser that does not appear is still a fault of the run.
if (!failure && notShown.length) failure = new Error(`choosers that did not appear:\n${notShown.join("\n")}`);
if (failure) {
  process.stderr.write(`FAULT: ${failure.stack ?? failure}\n`);
  process.exit(1);
}
