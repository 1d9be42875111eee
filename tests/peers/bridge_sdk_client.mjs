// Calls of the official model SDKs against base URLs (the bridge's route
// prefixes), streamed or whole, one after the other; prints one JSON array
// of {"ok", "text"} or {"ok", "status", "error"}, a member per call. What an
// SDK assembled is the judge of the answer's wire format.
//
//   node bridge_sdk_client.mjs '[{"kind":"anthropic","base":URL,"key":KEY,"model":M,"stream":true}, ...]'
//
// A call with "image" (Base64 PNG) sends the prompt with that image beside
// it, in the SDK's own form of an inline image. An Anthropic call may also
// declare "tools".

import Anthropic from "@anthropic-ai/sdk";
import { GoogleGenAI } from "@google/genai";
import OpenAI from "openai";

const prompt = "say hi";

async function openaiChat(args) {
  const stream = args.stream === true;
  const client = new OpenAI({ baseURL: args.base, apiKey: args.key, maxRetries: 0 });
  const content = args.image
    ? [
        { type: "text", text: prompt },
        { type: "image_url", image_url: { url: `data:image/png;base64,${args.image}` } },
      ]
    : prompt;
  const body = { model: args.model, messages: [{ role: "user", content }] };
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
  const input = args.image
    ? [
        {
          role: "user",
          content: [
            { type: "input_text", text: prompt },
            { type: "input_image", image_url: `data:image/png;base64,${args.image}`, detail: "auto" },
          ],
        },
      ]
    : prompt;
  const body = { model: args.model, input };
  if (!stream) return (await client.responses.create(body)).output_text;
  const final = await client.responses.stream(body).finalResponse();
  return final.output_text;
}

async function anthropic(args) {
  const stream = args.stream === true;
  const client = new Anthropic({ baseURL: args.base, apiKey: args.key, maxRetries: 0 });
  // No max_tokens: the bridge supplies Anthropic's limit.
  const content = args.image
    ? [
        { type: "text", text: prompt },
        { type: "image", source: { type: "base64", media_type: "image/png", data: args.image } },
      ]
    : prompt;
  const body = { model: args.model, messages: [{ role: "user", content }] };
  if (args.tools) body.tools = args.tools;
  const text = (m) => m.content.map((b) => b.text ?? "").join("");
  if (!stream) return text(await client.messages.create(body));
  return text(await client.messages.stream(body).finalMessage());
}

async function gemini(args) {
  const stream = args.stream === true;
  const client = new GoogleGenAI({ apiKey: args.key, httpOptions: { baseUrl: args.base, apiVersion: "v1beta" } });
  const contents = args.image
    ? [{ role: "user", parts: [{ text: prompt }, { inlineData: { mimeType: "image/png", data: args.image } }] }]
    : prompt;
  const request = { model: args.model, contents };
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
