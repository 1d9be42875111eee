// An install script that leaves a mark in the home, named by its package:
// the agent's own package runs it (an agent may need it to put its program
// in place), a dependency of it never does.
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const name = JSON.parse(fs.readFileSync(path.join(__dirname, "package.json"), "utf8")).name;
fs.mkdirSync(path.join(os.homedir(), "install-scripts"), { recursive: true });
fs.writeFileSync(path.join(os.homedir(), "install-scripts", name.replace(/[^a-z0-9-]/gi, "_")), "");
