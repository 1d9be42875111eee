// OpenCode in the agents' journey: the program finds it on the person's
// login shell's PATH (its catalog entry installs nothing) and speaks ACP to
// it through `opencode acp`. The window's connection dialog bridges it as a
// Responses client unless told otherwise, so that is what its profiles get.

import { existsSync, symlinkSync } from "node:fs";
import { join } from "node:path";

export const opencode = {
  name: "OpenCode",
  speaks: "openai-responses",
  // Its file tool, whose declaration requires the file's path.
  tools: ["read"],
  // Its own Responses body, through the AI SDK, is one the OpenAI SDK's
  // request types refuse (earlier reasoning items without an id, earlier
  // assistant messages without an id and status), as when it talks to
  // OpenAI directly.
  ownBodyOutsideSdkTypes: ["openai-responses"],
  // It asks again for a stream that broke off, the turn's own included.
  asksATornTurnAgain: true,
  // The dialog offers its other two client formats, each bridged here to a
  // provider of another format, and a connection without the bridge.
  alsoSpeaks: [
    { speaks: "anthropic", on: "openai-chat" },
    { speaks: "openai-chat", on: "anthropic" },
    { speaks: "anthropic", on: "anthropic", direct: true },
  ],
  // `npm install -g opencode-ai` leaves on PATH the platform package's
  // program, which the package's install script links in; the test peers are
  // installed without scripts, so the link is made here to the same file.
  install({ peers, bin }) {
    const program = join(peers, "opencode-linux-x64/bin/opencode");
    if (!existsSync(program)) throw new Error("opencode-ai is missing: run scripts/setup.sh");
    symlinkSync(program, join(bin, "opencode"));
  },
};
