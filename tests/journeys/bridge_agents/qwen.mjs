// Qwen Code as a person installs it with npm: `qwen` on their login shell's
// PATH (it wants Node.js 22, which is first there), found and started by the
// program in its ACP mode. They signed in with Qwen OAuth once, so its own
// settings still choose that sign-in; a profile's launch must not take it.

import { mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";

export const qwen = {
  id: "qwen-code",
  name: "Qwen Code",
  speaks: "openai-chat",
  // Its file reader declares the path it requires.
  tools: ["read_file"],
  // Its own chat body replays earlier thinking as "reasoning_content" on
  // assistant messages, a member of DeepSeek-like providers that the SDK's
  // request type has not.
  ownBodyOutsideSdkTypes: true,
  install({ peers, home, bin }) {
    symlinkSync(join(peers, "@qwen-code/qwen-code/cli-entry.js"), join(bin, "qwen"));
    mkdirSync(join(home, ".qwen"), { recursive: true });
    writeFileSync(join(home, ".qwen/settings.json"), JSON.stringify({ security: { auth: { selectedType: "qwen-oauth" } } }, null, 2));
  },
};
