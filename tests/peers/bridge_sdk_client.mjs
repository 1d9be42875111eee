// Calls of the official model SDKs against base URLs (the bridge's route
// prefixes), streamed or whole, one after the other; prints one JSON array
// of {"ok", "text"} or {"ok", "status", "error"}, a member per call. What an
// SDK assembled is the judge of the answer's wire format.
//
//   node bridge_sdk_client.mjs '[{"kind":"anthropic","base":URL,"key":KEY,"model":M,"stream":true}, ...]'
//
// An Anthropic call may also declare "tools".

import Anthropic from "@anthropic-ai/sdk";
import { GoogleGenAI } from "@google/genai";
import OpenAI from "openai";

const prompt = "say hi";

async function openaiChat(args) {
  const stream = args.stream === true;
  const client = new OpenAI({ baseURL: args.base, apiKey: args.key, maxRetries: 0 });
  const body = { model: args.model, messages: [{ role: "user", content: prompt }] };
  if (!stream) {
    const done = await client.chat.completions.create(body);
    return done.choices[0].message.content;
  }
  const final = await client.chat.completions.stream(body).finalChatCompletion();
  return final.choices[0].message.content;
}

async function openaiResponses(args) {
  const stream = args.stream === true;
  const client = new OpenAI({ baseURL: args.base, apiKey: args.key, maxRetries: 0 });
  const body = { model: args.model, input: prompt };
  if (!stream) return (await client.responses.create(body)).output_text;
  const final = await client.responses.stream(body).finalResponse();
  return final.output_text;
}

async function anthropic(args) {
  const stream = args.stream === true;
  const client = new Anthropic({ baseURL: args.base, apiKey: args.key, maxRetries: 0 });
  // No max_tokens: the bridge supplies Anthropic's limit.
  const body = { model: args.model, messages: [{ role: "user", content: prompt }] };
  if (args.tools) body.tools = args.tools;
  const text = (m) => m.content.map((b) => b.text ?? "").join("");
  if (!stream) return text(await client.messages.create(body));
  return text(await client.messages.stream(body).finalMessage());
}

async function gemini(args) {
  const stream = args.stream === true;
  const client = new GoogleGenAI({ apiKey: args.key, httpOptions: { baseUrl: args.base, apiVersion: "v1beta" } });
  const request = { model: args.model, contents: prompt };
  if (!stream) return (await client.models.generateContent(request)).text;
  let text = "";
  for await (const chunk of await client.models.generateContentStream(request)) text += chunk.text ?? "";
  return text;
}

const calls = {
  "openai-chat": openaiChat,
  "openai-responses": openaiResponses,
  anthropic,
  gemini,
};

const results = [];
for (const call of JSON.parse(process.argv[2])) {
  try {
    results.push({ ok: true, text: await calls[call.kind](call) });
  } catch (e) {
    results.push({ ok: false, status: e.status ?? null, error: String(e.message ?? e) });
  }
}
console.log(JSON.stringify(results));
