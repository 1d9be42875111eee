// hm-bridge-probe: a test-only program that checks the translation library
// from outside, on files.
//
//   hm-bridge-probe read <Record> <file>   reads the file as that record and
//       prints it on one line in the probe form: the record's members in
//       declaration order (absent ones and empty lists left out), then its
//       unknown members in key order, with an untagged choice shown as an
//       object naming its form ({"Other": ...}). A record that has a writer
//       gets a second line, "written: " and the writer's output. A failure
//       prints "error: " and the reader's text.
//   hm-bridge-probe fold <events.jsonl>    reads one event per line (a
//       test-only JSON form, {"event": "TextDelta", "index": 0, ...}), folds
//       them and prints the response on one line.
//   hm-bridge-probe translate-request --from K --to K <body.json>   decodes a
//       client request of wire format K and prints the upstream body of the
//       other on one line.
//   hm-bridge-probe translate-response --from K --to K <answer.json>  decodes
//       a complete upstream answer and prints it as the client's stream.
//   hm-bridge-probe translate-stream --from K --to K <stream.sse>  decodes an
//       upstream stream and prints it as the client's stream.
//   hm-bridge-probe encode --to K <events.jsonl>   encodes events (the form
//       `fold` reads) as a stream for a client of K, with one fresh state.
//   hm-bridge-probe adapt --provider P --client K --target K <client.json>
//       <upstream.json>   runs provider P's prepare hook for target K on the
//       upstream body, with the client's body as received, and prints the
//       body on one line.
//   hm-bridge-probe adapt --provider P --answer <answer.json>   runs P's
//       repair of an upstream chat answer or chunk and prints it.
//   The translate commands also take --provider P: the request is then
//       prepared for P after it is encoded, and the answer or stream passes
//       P's repairs and event transform on its way back, as the bridge
//       passes it. With a provider, --deepseek-thinking and --deepseek-replay
//       turn on DeepSeek's two switches and --thinking on|off sets the
//       DashScope and Z.ai one (absent when not given).
//   K is openai-chat, openai-responses, anthropic or gemini. Streams are printed as server-sent
//   events, as the bridge sends them; a failure prints "error: " and the
//   bridge error's text (a stream that fails part way ends there, after
//   what it gave so far).
//
// Exit status 0 when the output was printed (an error text included), 2 for
// a wrong command line or an unreadable file.

#include "hm_ai_api_bridge/error.hpp"
#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/providers.hpp"
#include "hm_ai_api_bridge/schema/anthropic.hpp"
#include "hm_ai_api_bridge/schema/openai.hpp"
#include "hm_ai_api_bridge/sse.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/translator/anthropic_messages.hpp"
#include "hm_ai_api_bridge/translator/gemini_generate_content.hpp"
#include "hm_ai_api_bridge/translator/openai_chat.hpp"
#include "hm_ai_api_bridge/translator/openai_responses.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace json = hm_ai_api_bridge::json;
namespace oa = hm_ai_api_bridge::schema::openai;
namespace an = hm_ai_api_bridge::schema::anthropic;
namespace um = hm_ai_api_bridge::universal::model;
namespace st = hm_ai_api_bridge::stream;

using W = json::Writer;

// A template, so that optional counts of different integer types can share it. Only absence is
// tested, so a present zero is written.
template <class T>
void opt_u64(W& w, std::string_view key, const std::optional<T>& v) {
  if (v) w.key(key).u64(*v);
}
void opt_f64(W& w, std::string_view key, const std::optional<double>& v) {
  if (v) w.key(key).f64(*v);
}
void opt_bool(W& w, std::string_view key, const std::optional<bool>& v) {
  if (v) w.key(key).boolean(*v);
}
// An empty list writes not even its key, so the output does not tell a missing list from an empty
// one. The callback must write exactly one value for each item.
template <class T, class F>
void list(W& w, std::string_view key, const std::vector<T>& items, F&& each) {
  if (items.empty()) return;
  w.key(key).begin_array();
  for (const auto& item : items) each(w, item);
  w.end_array();
}
// The key is written first, so the callback must follow it with exactly one value. Whatever is
// present is shown, even if it is itself empty.
template <class T, class F>
void opt(W& w, std::string_view key, const std::optional<T>& v, F&& each) {
  if (!v) return;
  w.key(key);
  each(w, *v);
}
// Gives raw JSON the callback shape that list() expects; the request forms use it for tools, which
// are kept undecoded.
void raw_item(W& w, const json::Raw& r) { w.raw(r); }

// ---- OpenAI ----

template <class T>
void written(W& w, const T& record) {
  // The wrapper exists so that one instance, such as written<oa::ChatToolCall>, can be passed as a
  // callback. The bare name oa::write accepts several record types, so a template parameter could
  // not be deduced from it.
  oa::write(w, record);
}

// Shows which form the reader chose by wrapping the content in an object with one member: the
// string "hi" prints as {"Text":"hi"}. Null is what remains when the content holds neither text,
// parts nor another value. The parts go through the library's writer and not through a probe form.
void content_form(W& w, const oa::OpenAiContent& c) {
  w.begin_object();
  if (c.text()) {
    w.key("Text").string(*c.text());
  } else if (const auto* parts = c.parts()) {
    w.key("Parts").begin_array();
    for (const auto& p : *parts) oa::write(w, p);
    w.end_array();
  } else if (c.other()) {
    w.key("Other").raw(*c.other());
  } else {
    w.key("Null").null();
  }
  w.end_object();
}

// One record holds both naming styles, prompt/completion and input/output. Each count is printed
// under the name it was read from, with no merging, so a reader that put a count in the wrong
// field would show up here.
void form(W& w, const oa::OpenAiUsage& u) {
  w.begin_object();
  opt_u64(w, "prompt_tokens", u.prompt_tokens);
  opt_u64(w, "completion_tokens", u.completion_tokens);
  opt_u64(w, "total_tokens", u.total_tokens);
  opt_u64(w, "input_tokens", u.input_tokens);
  opt_u64(w, "output_tokens", u.output_tokens);
  // The unknown members are added to the object that is still open, so they end up beside the
  // known ones and after them. The other forms end the same way.
  w.members(u.extra).end_object();
}

void form(W& w, const oa::OpenAiReasoning& r) {
  w.begin_object().opt_string("effort", r.effort).opt_raw("summary", r.summary).members(r.extra).end_object();
}

void form(W& w, const oa::ChatMessage& m) {
  // The role is a plain string here and is written without a test, whereas the delta below treats
  // it as optional.
  w.begin_object().key("role").string(m.role);
  // An absent content writes no member, while a content that is present but holds no value shows
  // as {"Null":null}. The two cases stay apart in the output.
  opt(w, "content", m.content, content_form);
  w.opt_string("name", m.name).opt_string("tool_call_id", m.tool_call_id);
  list(w, "tool_calls", m.tool_calls, written<oa::ChatToolCall>);
  w.members(m.extra).end_object();
}

// Every member is optional or a list, so a delta that carries nothing prints as {}.
void form(W& w, const oa::ChatMessageDelta& d) {
  w.begin_object().opt_string("role", d.role);
  opt(w, "content", d.content, content_form);
  list(w, "tool_calls", d.tool_calls, written<oa::ChatToolCall>);
  w.opt_string("refusal", d.refusal).members(d.extra).end_object();
}

void form(W& w, const oa::ChatCompletionRequest& q) {
  w.begin_object().opt_string("model", q.model);
  // The lambda is needed because form is overloaded: its parameter type picks the overload, which
  // the bare name could not do as a template argument. The same pattern recurs in the forms below.
  list(w, "messages", q.messages, [](W& w, const oa::ChatMessage& m) { form(w, m); });
  list(w, "tools", q.tools, raw_item);
  w.opt_raw("tool_choice", q.tool_choice);
  opt_bool(w, "stream", q.stream);
  opt_f64(w, "temperature", q.temperature);
  opt_f64(w, "top_p", q.top_p);
  opt_u64(w, "max_tokens", q.max_tokens);
  opt_u64(w, "max_completion_tokens", q.max_completion_tokens);
  w.members(q.extra).end_object();
}

// A choice can carry a full message or a delta, and both are shown if both were read; the form
// does not check that only one is there.
void form(W& w, const oa::ChatChoice& c) {
  w.begin_object();
  opt_u64(w, "index", c.index);
  opt(w, "message", c.message, [](W& w, const oa::ChatMessage& m) { form(w, m); });
  opt(w, "delta", c.delta, [](W& w, const oa::ChatMessageDelta& d) { form(w, d); });
  w.opt_string("finish_reason", c.finish_reason).members(c.extra).end_object();
}

// Prints both ChatCompletionResponse and ChatCompletionChunk, whose entries in readers() call form
// on their own record. The difference between them shows only in the choices, as message or delta.
void form(W& w, const oa::ChatCompletionBody& b) {
  w.begin_object().opt_string("id", b.id).opt_string("model", b.model);
  list(w, "choices", b.choices, [](W& w, const oa::ChatChoice& c) { form(w, c); });
  opt(w, "usage", b.usage, [](W& w, const oa::OpenAiUsage& u) { form(w, u); });
  w.members(b.extra).end_object();
}

void form(W& w, const oa::ResponsesItem& i) {
  w.begin_object().opt_string("id", i.id).opt_string("type", i.type).opt_string("role", i.role);
  opt(w, "content", i.content, content_form);
  // The arguments are printed as raw JSON, so a string holding JSON stays a quoted string and an
  // object stays an object.
  w.opt_string("call_id", i.call_id).opt_string("name", i.name).opt_raw("arguments", i.arguments);
  w.opt_raw("output", i.output).members(i.extra).end_object();
}

// Works like content_form, with one member naming the form. The items go through their own probe
// form, so their content is shown with its form name as well.
void form(W& w, const oa::ResponsesInput& in) {
  w.begin_object();
  if (in.text()) {
    w.key("Text").string(*in.text());
  } else if (in.items()) {
    w.key("Items").begin_array();
    for (const auto& i : *in.items()) form(w, i);
    w.end_array();
  } else if (in.other()) {
    w.key("Other").raw(*in.other());
  } else {
    w.key("Null").null();
  }
  w.end_object();
}

void form(W& w, const oa::ResponsesRequest& q) {
  w.begin_object().opt_string("model", q.model);
  opt(w, "input", q.input, [](W& w, const oa::ResponsesInput& in) { form(w, in); });
  // The instructions use the content form, so a plain string prints as {"Text":...} and a list of
  // parts as {"Parts":[...]}.
  opt(w, "instructions", q.instructions, content_form);
  list(w, "tools", q.tools, raw_item);
  w.opt_raw("tool_choice", q.tool_choice);
  opt_bool(w, "stream", q.stream);
  opt_f64(w, "temperature", q.temperature);
  opt_f64(w, "top_p", q.top_p);
  opt_u64(w, "max_output_tokens", q.max_output_tokens);
  opt(w, "reasoning", q.reasoning, [](W& w, const oa::OpenAiReasoning& r) { form(w, r); });
  w.members(q.extra).end_object();
}

void form(W& w, const oa::ResponsesResponse& a) {
  w.begin_object().opt_string("id", a.id).opt_string("model", a.model).opt_string("status", a.status);
  list(w, "output", a.output, [](W& w, const oa::ResponsesItem& i) { form(w, i); });
  opt(w, "usage", a.usage, [](W& w, const oa::OpenAiUsage& u) { form(w, u); });
  w.opt_raw("error", a.error).members(a.extra).end_object();
}

// An event may hold a whole response or a single item, and these nest their own probe forms. The
// delta is raw JSON and is printed whatever its type is.
void form(W& w, const oa::ResponsesStreamEvent& e) {
  w.begin_object().opt_string("type", e.type);
  opt_u64(w, "sequence_number", e.sequence_number);
  w.opt_string("item_id", e.item_id);
  opt_u64(w, "output_index", e.output_index);
  opt_u64(w, "content_index", e.content_index);
  w.opt_raw("delta", e.delta);
  opt(w, "response", e.response, [](W& w, const oa::ResponsesResponse& r) { form(w, r); });
  opt(w, "item", e.item, [](W& w, const oa::ResponsesItem& i) { form(w, i); });
  w.opt_raw("error", e.error).members(e.extra).end_object();
}

// ---- Anthropic ----

void form(W& w, const an::AnthropicContent& c) {
  w.begin_object();
  if (c.text()) {
    w.key("Text").string(*c.text());
  } else if (c.blocks()) {
    w.key("Blocks").begin_array();
    for (const auto& b : *c.blocks()) an::write(w, b);
    w.end_array();
  } else {
    // There is no Null form here, unlike in content_form. This branch relies on the content
    // holding its third form whenever it is neither text nor blocks, because the pointer is used
    // without a test.
    w.key("Other").raw(*c.other());
  }
  w.end_object();
}

void form(W& w, const an::AnthropicMessage& m) {
  // The content is not optional, so its key is left open for the next call to fill. Nothing may be
  // written between the two.
  w.begin_object().key("role").string(m.role).key("content");
  form(w, m.content);
  w.members(m.extra).end_object();
}

void form(W& w, const an::AnthropicUsage& u) {
  w.begin_object();
  opt_u64(w, "input_tokens", u.input_tokens);
  opt_u64(w, "output_tokens", u.output_tokens);
  opt_u64(w, "cache_creation_input_tokens", u.cache_creation_input_tokens);
  opt_u64(w, "cache_read_input_tokens", u.cache_read_input_tokens);
  w.members(u.extra).end_object();
}

void form(W& w, const an::AnthropicMessagesRequest& q) {
  w.begin_object().opt_string("model", q.model);
  opt_u64(w, "max_tokens", q.max_tokens);
  list(w, "messages", q.messages, [](W& w, const an::AnthropicMessage& m) { form(w, m); });
  // The system prompt goes through the content overload above, so it too is shown as Text, Blocks
  // or Other.
  opt(w, "system", q.system, [](W& w, const an::AnthropicSystem& s) { form(w, s); });
  list(w, "tools", q.tools, raw_item);
  w.opt_raw("tool_choice", q.tool_choice);
  opt_bool(w, "stream", q.stream);
  opt_f64(w, "temperature", q.temperature);
  opt_f64(w, "top_p", q.top_p);
  w.opt_raw("thinking", q.thinking).members(q.extra).end_object();
}

void form(W& w, const an::AnthropicMessagesResponse& a) {
  w.begin_object().opt_string("id", a.id).opt_string("model", a.model).opt_string("role", a.role);
  // Content blocks have no probe form of their own; the library's writer prints them wherever they
  // occur in this probe.
  list(w, "content", a.content, [](W& w, const an::AnthropicContentBlock& b) { an::write(w, b); });
  w.opt_string("stop_reason", a.stop_reason).opt_string("stop_sequence", a.stop_sequence);
  opt(w, "usage", a.usage, [](W& w, const an::AnthropicUsage& u) { form(w, u); });
  w.members(a.extra).end_object();
}

// One record serves the different kinds of delta: text, thinking, partial tool input and the
// closing stop reason. The members that were set tell which kind was read.
void form(W& w, const an::AnthropicDelta& d) {
  w.begin_object().opt_string("type", d.type).opt_string("text", d.text).opt_string("thinking", d.thinking);
  w.opt_string("partial_json", d.partial_json).opt_string("stop_reason", d.stop_reason);
  w.opt_string("stop_sequence", d.stop_sequence).members(d.extra).end_object();
}

// As with the delta, one record covers the different event types, so a given event normally fills
// only some of these members.
void form(W& w, const an::AnthropicStreamEvent& e) {
  w.begin_object().opt_string("type", e.type);
  opt_u64(w, "index", e.index);
  opt(w, "delta", e.delta, [](W& w, const an::AnthropicDelta& d) { form(w, d); });
  opt(w, "content_block", e.content_block, [](W& w, const an::AnthropicContentBlock& b) { an::write(w, b); });
  opt(w, "message", e.message, [](W& w, const an::AnthropicMessagesResponse& m) { form(w, m); });
  opt(w, "usage", e.usage, [](W& w, const an::AnthropicUsage& u) { form(w, u); });
  w.members(e.extra).end_object();
}

// ---- read ----

// Prints the probe form of a record read from `text`, and the writer's
// output for records that have one.
template <class T, class Form, class Write>
std::string show(std::string_view text, T (*read)(std::string_view), Form&& shown, Write&& writer) {
  // Reading comes before any output is built. If the reader throws, nothing of the record is
  // printed, and main turns the exception into the error line.
  T record = read(text);
  std::string out;
  W w(out);
  shown(w, record);
  out += '\n';
  // Passing nullptr as the writer means that the record has none. The test has to be made at
  // compile time, because calling a null pointer constant would not compile even in a branch that
  // is not taken.
  if constexpr (!std::is_same_v<std::decay_t<Write>, std::nullptr_t>) {
    out += "written: ";
    // A second writer starts a new top-level value in the same string, after the label.
    W w2(out);
    writer(w2, record);
    out += '\n';
  }
  return out;
}

// For records without a writer. The call to form is resolved when the template is used, but the
// records live in other namespaces, so only overloads declared above this point are found. Put the
// form of a new record above it.
template <class T>
std::string plain(std::string_view text, T (*read)(std::string_view)) {
  return show(
      text, read, [](W& w, const T& r) { form(w, r); }, nullptr);
}

using Reader = std::function<std::string(std::string_view)>;

// Maps the record name given on the command line, matched exactly, to a function that reads and
// prints it. The table is built on the first call and kept for the rest of the run. To add a
// record, give it an entry here: plain when it has no writer, show when it has one.
const std::map<std::string, Reader>& readers() {
  static const std::map<std::string, Reader> table{
      {"ChatCompletionRequest", [](auto t) { return plain(t, oa::read<oa::ChatCompletionRequest>); }},
      {"ChatMessage",
       [](auto t) {
         // The first line uses the probe form and the second the real writer, so a reader mistake
         // can be told from a writer mistake.
         return show(
             t, oa::read<oa::ChatMessage>, [](W& w, const oa::ChatMessage& m) { form(w, m); },
             [](W& w, const oa::ChatMessage& m) { oa::write(w, m); });
       }},
      {"ChatMessageDelta", [](auto t) { return plain(t, oa::read<oa::ChatMessageDelta>); }},
      {"ChatToolCall",
       [](auto t) {
         // The writer serves as the probe form too, so both lines carry the same JSON for this
         // record.
         return show(t, oa::read<oa::ChatToolCall>, written<oa::ChatToolCall>, written<oa::ChatToolCall>);
       }},
      {"ChatFunctionCall",
       [](auto t) {
         return show(t, oa::read<oa::ChatFunctionCall>, written<oa::ChatFunctionCall>, written<oa::ChatFunctionCall>);
       }},
      {"ChatCompletionResponse",
       [](auto t) {
         return show(
             t, oa::read<oa::ChatCompletionResponse>, [](W& w, const oa::ChatCompletionResponse& b) { form(w, b); },
             nullptr);
       }},
      {"ChatCompletionChunk",
       [](auto t) {
         return show(
             t, oa::read<oa::ChatCompletionChunk>, [](W& w, const oa::ChatCompletionChunk& b) { form(w, b); }, nullptr);
       }},
      {"ChatChoice", [](auto t) { return plain(t, oa::read<oa::ChatChoice>); }},
      {"OpenAiContentPart",
       [](auto t) {
         return show(t, oa::read<oa::OpenAiContentPart>, written<oa::OpenAiContentPart>,
                     written<oa::OpenAiContentPart>);
       }},
      {"OpenAiImageUrl",
       [](std::string_view t) -> std::string {
         // This reader can give no image without failing, so the result has three outcomes: the
         // image, "absent", or an error text when it throws.
         auto image = oa::deserialize_openai_image_url(t);
         if (!image) return "absent\n";
         return oa::to_text(*image) + "\nwritten: " + oa::to_text(*image) + "\n";
       }},
      {"OpenAiUsage", [](auto t) { return plain(t, oa::read<oa::OpenAiUsage>); }},
      {"OpenAiReasoning", [](auto t) { return plain(t, oa::read<oa::OpenAiReasoning>); }},
      {"ResponsesRequest", [](auto t) { return plain(t, oa::read<oa::ResponsesRequest>); }},
      {"ResponsesItem",
       [](auto t) {
         return show(
             t, oa::read<oa::ResponsesItem>, [](W& w, const oa::ResponsesItem& i) { form(w, i); },
             written<oa::ResponsesItem>);
       }},
      {"ResponsesResponse", [](auto t) { return plain(t, oa::read<oa::ResponsesResponse>); }},
      {"ResponsesStreamEvent", [](auto t) { return plain(t, oa::read<oa::ResponsesStreamEvent>); }},
      {"AnthropicMessagesRequest", [](auto t) { return plain(t, an::read<an::AnthropicMessagesRequest>); }},
      {"AnthropicMessage", [](auto t) { return plain(t, an::read<an::AnthropicMessage>); }},
      {"AnthropicMessagesResponse", [](auto t) { return plain(t, an::read<an::AnthropicMessagesResponse>); }},
      {"AnthropicUsage", [](auto t) { return plain(t, an::read<an::AnthropicUsage>); }},
      {"AnthropicStreamEvent", [](auto t) { return plain(t, an::read<an::AnthropicStreamEvent>); }},
      {"AnthropicDelta", [](auto t) { return plain(t, an::read<an::AnthropicDelta>); }},
      {"AnthropicContentBlock",
       [](auto t) {
         // The helper written calls the OpenAI writers only, so Anthropic blocks need their own
         // callback. It is used for both lines.
         auto write = [](W& w, const an::AnthropicContentBlock& b) { an::write(w, b); };
         return show(t, an::read<an::AnthropicContentBlock>, write, write);
       }},
  };
  return table;
}

// ---- fold: the test-only JSON form of events ----

[[noreturn]] void bad(const std::string& what) { throw std::runtime_error(what); }

// Returns a reference into the given value, which must outlive it. Only a missing key is refused;
// a member that is present as null is returned like any other.
const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (!m) bad("missing `" + std::string(key) + "`");
  return *m;
}
// Nothing is converted: a number or null under the key is refused with a message naming the key.
std::string text(const json::Value& v, std::string_view key) {
  const std::string* s = member(v, key).as_string();
  if (!s) bad("`" + std::string(key) + "` must be a string");
  return *s;
}
// Missing and null both count as absent. Any other value that is not a string is still an error,
// raised by text().
std::optional<std::string> opt_text(const json::Value& v, std::string_view key) {
  if (!v.find(key) || v.find(key)->is_null()) return std::nullopt;
  return text(v, key);
}
uint64_t index(const json::Value& v) {
  auto n = member(v, "index").as_u64();
  if (!n) bad("`index` must be a non-negative integer");
  return *n;
}
// A missing member gives an empty map, but a null one is refused, since null is not an object.
// This is stricter than opt_text.
json::Map map(const json::Value& v, std::string_view key) {
  json::Map out;
  const json::Value* m = v.find(key);
  if (!m) return out;
  if (!m->is_object()) bad("`" + std::string(key) + "` must be an object");
  for (const auto& [k, value] : m->as_object()->members) out.insert_or_assign(k, value.raw());
  return out;
}
json::Raw raw(const json::Value& v, std::string_view key) { return member(v, key).raw(); }

// Compares with the model's own role texts, so the names accepted here are the ones write_item
// prints. A new role has to be added to this list before events can use it. No return follows the
// loop because bad() does not return.
um::Role role(const std::string& name) {
  for (auto r : {um::Role::Developer, um::Role::System, um::Role::User, um::Role::Assistant, um::Role::Tool})
    if (um::role_text(r) == name) return r;
  bad("unknown role " + name);
}

// No usage member at all gives no usage, while an empty object gives a usage without counts; the
// two remain distinct in the event. A count that is not a non-negative integer is left absent and
// raises no error.
std::optional<um::Usage> usage(const json::Value& v) {
  const json::Value* u = v.find("usage");
  if (!u) return std::nullopt;
  um::Usage out;
  if (auto* n = u->find("inputTokens")) out.input_tokens = n->as_u64();
  if (auto* n = u->find("outputTokens")) out.output_tokens = n->as_u64();
  if (auto* n = u->find("totalTokens")) out.total_tokens = n->as_u64();
  return out;
}

// The type and member names are those of the model's block writer, so a block printed by it can be
// pasted into an event line. Required members go through text() or raw(), which throw when they
// are missing.
um::ContentBlock block(const json::Value& b) {
  std::string type = text(b, "type");
  if (type == "text") return um::block::Text{text(b, "text")};
  if (type == "image")
    return um::block::Image{opt_text(b, "mediaType"), opt_text(b, "url"), opt_text(b, "data"), map(b, "extensions")};
  if (type == "file")
    return um::block::File{opt_text(b, "mediaType"), opt_text(b, "filename"), opt_text(b, "url"), opt_text(b, "data"),
                           map(b, "extensions")};
  if (type == "tool_call")
    return um::block::ToolCall{text(b, "id"), text(b, "name"), raw(b, "arguments"), map(b, "extensions")};
  if (type == "tool_result") {
    um::block::ToolResult r{text(b, "toolCallId"), {}, map(b, "extensions"), false};
    // Blocks inside a tool result are read by recursion, so they may be of any type known here.
    // Content that is missing or not an array leaves the list empty, and an isError that is not a
    // boolean leaves it false.
    if (const json::Value* c = b.find("content"); c && c->as_array())
      for (const auto& inner : *c->as_array()) r.content.push_back(block(inner));
    if (const json::Value* e = b.find("isError"); e && e->as_bool()) r.is_error = *e->as_bool();
    return r;
  }
  if (type == "reasoning")
    return um::block::Reasoning{opt_text(b, "text"), opt_text(b, "encrypted"), map(b, "extensions")};
  if (type == "unknown") return um::block::Unknown{raw(b, "raw")};
  bad("unknown block type " + type);
}

// Missing and null mean that no reason was given. Any other value must be one that the model
// reader accepts, or it throws and the line is reported as an error.
std::optional<um::FinishReason> finish(const json::Value& v) {
  const json::Value* f = v.find("finish_reason");
  if (!f || f->is_null()) return std::nullopt;
  return um::read_finish_reason(*f);
}

// The braces follow the declaration order of the event structs, which is why extensions may come
// before id. Initialisers in braces run from left to right, so the first missing member is the one
// reported: a TextDelta with neither index nor text complains about `index`.
st::UniversalEvent event(const json::Value& v) {
  namespace e = st::event;
  std::string kind = text(v, "event");
  if (kind == "ResponseStart") return e::ResponseStart{map(v, "extensions"), opt_text(v, "id"), opt_text(v, "model")};
  if (kind == "MessageStart") return e::MessageStart{role(text(v, "role")), map(v, "extensions"), text(v, "id")};
  if (kind == "ContentStart") return e::ContentStart{index(v), block(member(v, "block"))};
  if (kind == "TextDelta") return e::TextDelta{index(v), text(v, "text")};
  if (kind == "ReasoningDelta") return e::ReasoningDelta{index(v), text(v, "text")};
  if (kind == "ToolCallDelta") return e::ToolCallDelta{opt_text(v, "name"), text(v, "id"), text(v, "arguments")};
  if (kind == "ContentStop") {
    // Starts without a block; a stop event that names one carries the finished block along.
    e::ContentStop stop{index(v), std::nullopt};
    if (const json::Value* b = v.find("block")) stop.block = block(*b);
    return stop;
  }
  if (kind == "MessageStop") return e::MessageStop{finish(v), map(v, "extensions"), usage(v)};
  if (kind == "ResponseStop") return e::ResponseStop{map(v, "extensions"), usage(v)};
  if (kind == "Error") {
    e::Error err{std::nullopt, text(v, "message")};
    // Only a missing member leaves the details unset. A null is kept, as the raw value null.
    if (const json::Value* d = v.find("details")) err.details = d->raw();
    return err;
  }
  if (kind == "Raw") return e::Raw{raw(v, "value"), map(v, "extensions")};
  bad("unknown event " + kind);
}

// Wraps each item in an object with one member naming its kind. Unlike the record forms,
// extensions are written even when empty, as are the content list and is_error, so the fold output
// always shows them.
void write_item(W& w, const um::UniversalItem& item) {
  w.begin_object();
  std::visit(
      [&](const auto& i) {
        using T = std::decay_t<decltype(i)>;
        if constexpr (std::is_same_v<T, um::item::Message>) {
          w.key("Message").begin_object().key("role").string(um::role_text(i.role)).opt_string("id", i.id);
          w.key("content");
          um::write(w, std::span<const um::ContentBlock>(i.content));
          w.key("extensions").map(i.extensions).end_object();
        } else if constexpr (std::is_same_v<T, um::item::ToolCall>) {
          w.key("ToolCall").begin_object().key("id").string(i.id).key("name").string(i.name);
          w.key("arguments").raw(i.arguments).key("extensions").map(i.extensions).end_object();
        } else if constexpr (std::is_same_v<T, um::item::ToolResult>) {
          w.key("ToolResult").begin_object().key("tool_call_id").string(i.tool_call_id).key("content");
          um::write(w, std::span<const um::ContentBlock>(i.content));
          w.key("is_error").boolean(i.is_error).key("extensions").map(i.extensions).end_object();
        } else if constexpr (std::is_same_v<T, um::item::Reasoning>) {
          w.key("Reasoning").begin_object().opt_string("id", i.id).opt_string("text", i.text);
          w.opt_string("encrypted", i.encrypted).key("extensions").map(i.extensions).end_object();
        } else {
          // Takes whatever kind is not named above. A new kind of item would also land here, and
          // would compile only if it had a suitable value member, so give it a branch of its own.
          w.key("Raw").raw(i.value);
        }
      },
      item.value);
  w.end_object();
}

// Events of the test-only form, one a line; an error text names the line.
std::optional<std::string> read_events(const std::string& content, std::vector<st::UniversalEvent>& events) {
  // An empty result means success. The first bad line ends the reading; events before it stay in
  // the vector, but the callers print only the error text.
  std::istringstream lines(content);
  std::string line;
  for (size_t n = 1; std::getline(lines, line); ++n) {
    // The carriage return is in the set so that an empty line of a file with CRLF line ends counts
    // as blank too.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    try {
      events.push_back(event(json::Value::parse(line)));
    } catch (const std::exception& e) {
      return "error: line " + std::to_string(n) + ": " + e.what() + "\n";
    }
  }
  return std::nullopt;
}

// Collects all events before folding, so a bad line anywhere gives just the error text and no
// partial response. Optional members appear only when set, while extensions and items are printed
// even when empty.
std::string fold(const std::string& content) {
  std::vector<st::UniversalEvent> events;
  if (auto failure = read_events(content, events)) return *failure;
  um::UniversalResponse r = um::UniversalResponse::from_events(events);
  std::string out;
  W w(out);
  w.begin_object().opt_string("id", r.id).opt_string("model", r.model).opt_string("status", r.status);
  if (r.finish_reason) {
    w.key("finish_reason");
    um::write(w, *r.finish_reason);
  }
  if (r.usage) {
    w.key("usage");
    um::write(w, *r.usage);
  }
  w.key("extensions").map(r.extensions).key("items").begin_array();
  for (const auto& item : r.items) write_item(w, item);
  w.end_array().end_object();
  return out + "\n";
}

// ---- translate ----

const hm_ai_api_bridge::translator::WireTranslator* translator_for(std::string_view kind) {
  // The translators are created once and live until the program ends, so the returned pointers
  // need no owner. Equal names give the same object for both directions; the state of a stream is
  // therefore kept by the caller and passed in. An unknown name gives null, which callers must
  // check.
  static const hm_ai_api_bridge::translator::openai_chat::OpenAiChatTranslator chat;
  static const hm_ai_api_bridge::translator::openai_responses::OpenAiResponsesTranslator responses;
  static const hm_ai_api_bridge::translator::anthropic_messages::AnthropicMessagesTranslator anthropic;
  static const hm_ai_api_bridge::translator::gemini_generate_content::GeminiGenerateContentTranslator gemini;
  if (kind == "openai-chat") return &chat;
  if (kind == "openai-responses") return &responses;
  if (kind == "anthropic") return &anthropic;
  if (kind == "gemini") return &gemini;
  return nullptr;
}

um::WireFormat format_of(std::string_view kind) {
  if (kind == "openai-chat") return um::WireFormat::OpenAiChat;
  if (kind == "anthropic") return um::WireFormat::Anthropic;
  if (kind == "gemini") return um::WireFormat::Gemini;
  // Also the answer for a name that is not known. Callers therefore rely on translator_for to
  // refuse bad names before the format is used.
  return um::WireFormat::OpenAiResponses;
}

namespace pr = hm_ai_api_bridge::providers;

// Describes one run by the direction of the data, not by role. For a request, from is the client
// and to the upstream; for an answer or a stream, from is the upstream and to the client. The two
// pointers refer to the shared translators, and main checks them for null before translating.
struct Translation {
  const hm_ai_api_bridge::translator::WireTranslator* from;
  const hm_ai_api_bridge::translator::WireTranslator* to;
  um::WireFormat from_format;
  um::WireFormat to_format;
  // Set when the output format is openai-chat; such an answer or stream ends with an extra closing
  // mark.
  bool chat_client;
  // No adapter when no provider was named.
  pr::ProviderBridgeAdapter adapter;
};

// The prepare hook of the target's format, as the bridge runs it once the
// upstream body is built.
void prepare_upstream(const pr::ProviderBridgeAdapter& adapter, um::WireFormat client, const json::Value& client_body,
                      um::WireFormat target, json::Value& body) {
  // Changes the body in place. The hooks need different amounts of context: chat gets the client's
  // format and body, Anthropic only the client's format, Responses neither. A Gemini body is left
  // as it was encoded.
  switch (target) {
    case um::WireFormat::OpenAiChat:
      adapter.prepare_chat_request(client, client_body, body);
      break;
    case um::WireFormat::Anthropic:
      adapter.prepare_anthropic_request(client, body);
      break;
    case um::WireFormat::OpenAiResponses:
      adapter.prepare_responses_request(body);
      break;
    case um::WireFormat::Gemini:
      break;
  }
}

// An upstream chat answer or chunk passes the adapter's repair before it is
// decoded; only an adapter that repairs costs a parse.
std::string repaired_chat(const Translation& t, std::string_view body) {
  // The text is returned as it came when the upstream is not chat or the adapter repairs nothing.
  // Otherwise it is parsed and written again, so its spacing may change even where the content
  // does not.
  if (t.from_format != um::WireFormat::OpenAiChat || !t.adapter.normalizes_chat_responses()) return std::string(body);
  json::Value value;
  try {
    value = json::Value::parse(body);
  } catch (const std::exception&) {
    return std::string(body);  // the decoder reports it
  }
  t.adapter.normalize_chat_response(value);
  return value.text();
}

// Upstream events to the client's stream text. Untranslated upstream
// events mean something only to a client of the same format.
void encode_to(Translation& t, std::vector<st::UniversalEvent>& events, st::EncodeState& state, std::string& out) {
  // The order matters: the adapter sees the full list of upstream events before those not meant
  // for this client are dropped. The encode state is the caller's and must be the same one for all
  // chunks of a stream.
  t.adapter.transform_upstream_events(events);
  hm_ai_api_bridge::translator::keep_for_client(events, t.from_format, t.to_format);
  for (const auto& wire : t.to->encode_events(events, state)) hm_ai_api_bridge::sse::write_event(wire, out);
}

std::string translate(const std::string& command, Translation& t, const std::string& content) {
  namespace tr = hm_ai_api_bridge::translator;
  // Declared outside the try block so that the handler can still return what was encoded before a
  // failure, followed by the error text.
  std::string out;
  try {
    if (command == "translate-request") {
      json::Value body = t.to->encode_request(t.from->decode_request(content));
      // The client's text is parsed a second time because the hook wants the body as received, not
      // the decoded request. Without an adapter this step is skipped.
      if (!std::holds_alternative<pr::NoAdapter>(t.adapter.variant()))
        prepare_upstream(t.adapter, t.from_format, json::Value::parse(content), t.to_format, body);
      return body.text() + "\n";
    }
    // One encode state covers the whole answer, including the events made at the end of a stream.
    // Decoding has a state of its own, since the two sides follow different formats.
    st::EncodeState encode_state;
    if (command == "translate-response") {
      auto events = t.from->decode_response(repaired_chat(t, content));
      encode_to(t, events, encode_state, out);
    } else {
      st::EncodeState decode_state;
      hm_ai_api_bridge::sse::Cutter cutter;
      auto on_data = [&](std::string_view data) {
        // The closing mark of a chat stream is not JSON and must not reach the decoder. The
        // client's own mark, if it needs one, is added at the end.
        if (data == "[DONE]") return;
        auto events = t.from->decode_stream_chunk(repaired_chat(t, data), decode_state);
        encode_to(t, events, encode_state, out);
      };
      cutter.feed(content, on_data);
      // Data still held when the input ends takes the same path as the rest. This must happen
      // before the decoder is told that the stream is over.
      cutter.finish(on_data);
      // The last events do not go through encode_to, because the adapter's end hook has to run
      // between the transform and the filter. The hook is called even if the decoder has nothing
      // left to give.
      auto events = t.from->decode_stream_end(decode_state);
      t.adapter.transform_upstream_events(events);
      t.adapter.end_upstream_stream(events);
      hm_ai_api_bridge::translator::keep_for_client(events, t.from_format, t.to_format);
      for (const auto& wire : t.to->encode_events(events, encode_state)) hm_ai_api_bridge::sse::write_event(wire, out);
    }
    // Reached only when nothing was thrown, so a stream that failed does not get the mark of a
    // complete one. Requests have already returned above.
    if (t.chat_client) out += hm_ai_api_bridge::sse::kChatDone;
    return out;
  } catch (const hm_ai_api_bridge::error::ApiBridgeError& e) {
    return out + "error: " + e.what() + "\n";
  }
}

// Returns the exit status so that callers can return the call itself. The text goes to standard
// error and keeps standard output for results.
int usage_error() {
  std::cerr << "usage: hm-bridge-probe read <Record> <file> | fold <events.jsonl>"
               " | translate-request|translate-response|translate-stream [--provider P] --from K --to K <file>"
               " | encode --to K <events.jsonl>"
               " | adapt --provider P (--client K --target K <client.json> <upstream.json> | --answer <answer.json>)\n";
  return 2;
}

bool read_file(const std::string& path, std::string& content) {
  // Opened in binary mode so that the bytes arrive unchanged on platforms that translate line
  // ends. Those at the very end are then cut off, so "{}" and a line feed gives just "{}".
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "hm-bridge-probe: cannot read " << path << "\n";
    return false;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  content = buffer.str();
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  return true;
}

// The options before the file arguments: "--name value" pairs and the
// DeepSeek flags. Nothing when one is unknown or lacks its value.
struct Options {
  // Keyed by the option name without its dashes. An option given twice keeps its last value.
  std::map<std::string, std::string> values;
  pr::ProviderBridgeAdapterConfig config;
  // The arguments that are not options, in the order given. For adapt the first is the client's
  // body and the second the upstream body.
  std::vector<std::string> files;
};

// Starts at 2, after the program name and the command. Options and files may be mixed in any order
// as far as this function is concerned, and an empty result means that the command line is wrong.
std::optional<Options> parse_options(int argc, char** argv) {
  Options o;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--deepseek-thinking") {
      o.config.deepseek.thinking = true;
    } else if (a == "--deepseek-replay") {
      o.config.deepseek.replay_reasoning_content = true;
    } else if (a == "--provider" || a == "--from" || a == "--to" || a == "--client" || a == "--target" ||
               a == "--thinking") {
      if (i + 1 >= argc) return std::nullopt;
      // The next argument is taken as the value whatever it looks like, and skipped by the
      // increment: "--from gemini" stores "gemini" under "from".
      o.values[a.substr(2)] = argv[++i];
    } else if (a == "--answer") {
      // Works as a flag: adapt looks only for the key, not at the value stored with it.
      o.values["answer"] = "";
    } else if (a.starts_with("--")) {
      return std::nullopt;
    } else {
      o.files.push_back(a);
    }
  }
  // Checked after the loop, so only the last --thinking counts. When the option is absent the
  // setting is not touched, which keeps "not given" apart from "off".
  if (auto it = o.values.find("thinking"); it != o.values.end()) {
    if (it->second != "on" && it->second != "off") return std::nullopt;
    o.config.thinking = it->second == "on";
  }
  return o;
}

// Runs a single adapter hook with no translation around it. The provider is required here, while
// the translate commands can do without one. All files are read before the hook runs, so an
// unreadable one ends with status 2 and prints no result.
int adapt(const Options& o) {
  auto provider = o.values.find("provider");
  if (provider == o.values.end()) return usage_error();
  pr::ProviderBridgeAdapter adapter = pr::ProviderBridgeAdapter::for_provider(provider->second, o.config);
  std::vector<std::string> contents(o.files.size());
  for (size_t i = 0; i < o.files.size(); ++i)
    if (!read_file(o.files[i], contents[i])) return 2;
  try {
    if (o.values.contains("answer")) {
      // The repair takes one file, the prepare hook below takes two. The count is checked before a
      // file's content is used by position.
      if (contents.size() != 1) return usage_error();
      json::Value answer = json::Value::parse(contents[0]);
      adapter.normalize_chat_response(answer);
      std::cout << answer.text() << "\n";
      return 0;
    }
    auto client = o.values.find("client");
    auto target = o.values.find("target");
    if (client == o.values.end() || target == o.values.end() || contents.size() != 2) return usage_error();
    // The translators are not used here; the lookup only checks the names, since format_of would
    // turn an unknown one into the Responses format.
    if (!translator_for(client->second) || !translator_for(target->second)) return usage_error();
    json::Value client_body = json::Value::parse(contents[0]);
    json::Value body = json::Value::parse(contents[1]);
    prepare_upstream(adapter, format_of(client->second), client_body, format_of(target->second), body);
    std::cout << body.text() << "\n";
  } catch (const std::exception& e) {
    // A failure in parsing or in a hook is a result to be printed, so the status stays 0.
    std::cout << "error: " << e.what() << "\n";
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // At least a command and one more argument are needed, which also makes sure that the last
  // argument below is not the command itself.
  if (argc < 3) return usage_error();
  std::string command = argv[1];
  // Handled before the common file reading, because adapt may take two files and reads them
  // itself.
  if (command == "adapt") {
    auto options = parse_options(argc, argv);
    return options ? adapt(*options) : usage_error();
  }
  // For all other commands the last argument is the input file. It must therefore stand after the
  // options, although parse_options would accept it elsewhere.
  std::string path = argv[argc - 1];
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::cerr << "hm-bridge-probe: cannot read " << path << "\n";
    return 2;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  std::string content = buffer.str();

  if (command.starts_with("translate-")) {
    auto options = parse_options(argc, argv);
    if (!options || options->files.size() != 1 || !options->values.contains("from") || !options->values.contains("to"))
      return usage_error();
    if (command != "translate-request" && command != "translate-response" && command != "translate-stream")
      return usage_error();
    // Both keys were checked just above, so the lookup does not create empty entries.
    const std::string& from = options->values["from"];
    const std::string& to = options->values["to"];
    // The formats may be wrong here if a name is unknown, but the null check on the translators
    // returns before they are used. The empty braces leave the run without an adapter until a
    // provider is found.
    Translation t{translator_for(from), translator_for(to), format_of(from), format_of(to), to == "openai-chat", {}};
    if (auto provider = options->values.find("provider"); provider != options->values.end())
      t.adapter = pr::ProviderBridgeAdapter::for_provider(provider->second, options->config);
    if (!t.from || !t.to) {
      std::cerr << "hm-bridge-probe: unknown wire format (openai-chat, openai-responses, anthropic, gemini)\n";
      return 2;
    }
    // Only a request is trimmed. In a stream the blank line at the end closes the last event, so
    // its line ends have to reach the cutter.
    if (command == "translate-request")
      while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
    std::cout << translate(command, t, content);
    return 0;
  }
  if (command == "encode") {
    // The form is fixed: program, command, --to, format and file make five arguments, so the
    // general option parser is not used.
    if (argc != 5 || std::string_view(argv[2]) != "--to") return usage_error();
    const auto* to = translator_for(argv[3]);
    if (!to) return usage_error();
    std::vector<st::UniversalEvent> events;
    if (auto failure = read_events(content, events)) {
      std::cout << *failure;
      return 0;
    }
    // Encodes the events as they are: no adapter, no filtering for the client, and no closing mark
    // after a chat stream. This shows the encoder's own output, in contrast to translate-stream.
    st::EncodeState state;
    std::string out;
    for (const auto& wire : to->encode_events(events, state)) hm_ai_api_bridge::sse::write_event(wire, out);
    std::cout << out;
    return 0;
  }
  // With a different number of arguments, fold falls through to the check below and gets the usage
  // text.
  if (command == "fold" && argc == 3) {
    std::cout << fold(content);
    return 0;
  }
  // With exactly four arguments, the record name is the third and the file already read is the
  // fourth.
  if (command != "read" || argc != 4) return usage_error();
  auto it = readers().find(argv[2]);
  if (it == readers().end()) {
    std::cerr << "hm-bridge-probe: unknown record " << argv[2] << "\n";
    return 2;
  }
  // The fixture's own final line feed is not part of the record.
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r')) content.pop_back();
  try {
    // The reader returns its whole text before anything is printed, so a failure gives only the
    // error line and not half a record.
    std::cout << it->second(content);
  } catch (const std::exception& e) {
    std::cout << "error: " << e.what() << "\n";
  }
  return 0;
}
