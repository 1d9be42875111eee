// Gemini's model API on loopback for the hm-tui journey (Google's cloud
// cannot run here): the chat plug-ins' journeys' own server, which answers
// "You said: <text>". It writes its address to <url file> once it listens,
// and the user's words of every turn it answered, one a line, to <asked file>.
// Usage: node fake_gemini.mjs <url file> <asked file>
import { appendFileSync, writeFileSync } from "node:fs";
import { FakeGemini } from "../../../plugins/tests/journey.mjs";

const [urlFile, askedFile] = process.argv.slice(2);
const gemini = new FakeGemini(process.cwd());
const serve = gemini.serve.bind(gemini);
gemini.serve = (request, response, body) => {
  serve(request, response, body);
  if (!request.url.includes(":streamGenerateContent")) return;
  const last = gemini.requests.at(-1)?.body?.contents?.at(-1)?.parts ?? [];
  const said = last.filter((p) => typeof p.text === "string").at(-1)?.text ?? "";
  appendFileSync(askedFile, `${said.trim().replaceAll("\n", " ")}\n`);
};
await gemini.start();
writeFileSync(askedFile, "");
writeFileSync(`${urlFile}.part`, gemini.url);
writeFileSync(urlFile, gemini.url);
for (const signal of ["SIGTERM", "SIGINT"]) process.on(signal, () => gemini.stop().then(() => process.exit(0)));
