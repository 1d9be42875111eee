// Gemini CLI as a person installs it with npm: `gemini` on their login
// shell's PATH (the program finds it there and starts it in its ACP mode),
// its own settings folder in their home with the update check off, as one
// who keeps the pinned version sets it.

import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const gemini = {
  name: "Gemini CLI",
  speaks: "gemini",
  // Its file reader declares the path it requires.
  tools: ["read_file"],
  // A stream that breaks ends its turn with the error, as on Google's own
  // API: it asks no second time.
  tornStreamFailsTurn: true,
  install({ peers, home, bin }) {
    symlinkSync(join(peers, "@google/gemini-cli/bundle/gemini.js"), join(bin, "gemini"));
    mkdirSync(join(home, ".gemini"), { recursive: true });
    writeFileSync(join(home, ".gemini/settings.json"), JSON.stringify({ general: { disableAutoUpdate: true } }, null, 2));
  },
};
