#!/usr/bin/env node
// A coding agent of the tests' own, published to the journeys' npm registry
// under a real agent's package name: it answers --version as detection asks,
// and otherwise says where and how it was started (in the home's
// agent-runs/ folder: its arguments, folder and model profile) and stays
// open, as an agent in a terminal does.
"use strict";
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const manifest = JSON.parse(fs.readFileSync(path.join(__dirname, "package.json"), "utf8"));
if (process.argv.includes("--version")) {
  console.log(`${manifest.version} (journey agent)`);
  process.exit(0);
}
const runs = path.join(os.homedir(), "agent-runs");
fs.mkdirSync(runs, { recursive: true });
// The model profile a launch gave it, as the launcher names it to the agent.
const record = {
  package: manifest.name,
  argv: process.argv.slice(2),
  cwd: process.cwd(),
  pid: process.pid,
  profile: process.env.HOLLOWMERE_PROFILE_ID ?? null,
};
const file = path.join(runs, `${manifest.name.replace(/[^a-z0-9-]/gi, "_")}-${process.pid}.json`);
fs.writeFileSync(`${file}.part`, JSON.stringify(record));
fs.renameSync(`${file}.part`, file);
process.stdout.write(`${manifest.name} ${manifest.version} is running in ${process.cwd()}\n`);
setInterval(() => {}, 1 << 30);
