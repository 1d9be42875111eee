/*
 * Answers one model-API request at a time and keeps nothing between requests: the body alone
 * decides whether a tool call or the final text goes out. real_provider_answer parses the body and
 * looks for the plan's marker; when it is absent, it matches the plan's tools against what
 * declared_tools finds and fills the call through required_arguments. The optional call then goes
 * to the builder of the plan's format in provider_detail, where an empty optional means the final
 * text. Each builder makes the whole and the streamed answer from the same values, so both forms
 * say the same thing.
 */
#pragma once

// Loopback providers of each model-API format that answer an agent's turn as
// the real ones do (their clouds cannot run here): reasoning with its
// signature, text and the call interleaved, the usage at the end, streamed
// or whole as asked. The call is to the agent's own tool, with the
// parameters its declaration requires filled from the declaration itself;
// once the tool's result is back, the answer.

#include "common/json.hpp"
#include "support/fake_upstream.hpp"

#include <optional>
#include <string>
#include <vector>

namespace bridge_test {

// One flat pair for all four nestings, so that choosing a tool in real_provider_answer needs no
// knowledge of the format.
struct Declared {
  std::string name;
  common::Json schema;
};

// The tools a request of `format` declares, each with its parameters' schema.
inline std::vector<Declared> declared_tools(const std::string& format, const common::Json& body) {
  using common::Json;
  std::vector<Declared> out;
  // value() throws on anything but an object, and a body that failed to parse is not one, so the
  // kind is tested first. An explicit null under "tools" comes back as null instead of the
  // default, which the next line catches.
  const Json tools = body.is_object() ? body.value("tools", Json::array()) : Json::array();
  if (!tools.is_array()) return out;
  for (const auto& t : tools) {
    if (!t.is_object()) continue;
    if (format == "openai-chat") {
      const Json f = t.value("function", Json::object());
      out.push_back({f.value("name", ""), f.value("parameters", Json::object())});
    } else if (format == "openai-responses") {
      // Tools of another type are not functions of the agent and have no parameters to fill here,
      // so they are left out.
      if (t.value("type", "") == "function")
        out.push_back({t.value("name", ""), t.value("parameters", Json::object())});
    } else if (format == "anthropic") {
      out.push_back({t.value("name", ""), t.value("input_schema", Json::object())});
    } else {
      // One Gemini entry can hold several declarations, so this branch loops inside the entry; an
      // entry without the list adds nothing.
      for (const auto& d : t.value("functionDeclarations", Json::array())) {
        // This field wins over "parameters". Null stands for absent, so an explicit null falls
        // back too.
        Json schema = d.value("parametersJsonSchema", Json());
        if (schema.is_null()) schema = d.value("parameters", Json::object());
        out.push_back({d.value("name", ""), schema});
      }
    }
  }
  return out;
}

// What a model would pass for each parameter the schema requires, and only
// those: a command where one is asked for, else the file's path. Types are
// matched case-blind (Gemini writes them upper case).
inline common::Json required_arguments(const common::Json& schema, const std::string& file,
                                       const std::string& command) {
  using common::Json;
  Json args = Json::object();
  if (!schema.is_object()) return args;
  const Json properties = schema.value("properties", Json::object());
  // Follows "required" and not "properties": with properties path and limit but only path
  // required, the result holds path alone. A schema without the list gives an empty object, which
  // still makes a call, one without arguments.
  for (const auto& required : schema.value("required", Json::array())) {
    if (!required.is_string()) continue;
    const std::string name = required;
    const Json property = properties.value(name, Json::object());
    // A parameter without a type, or one that "properties" does not list, counts as a string.
    std::string type = property.is_object() ? property.value("type", "string") : "string";
    // tolower is undefined for negative values, hence the cast to unsigned char before the call.
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The name is matched by substring and the case counts: "command", "cmd" and "shell_command"
    // all take the command, "file_path" takes the file.
    const bool is_command = name.find("cmd") != std::string::npos || name.find("command") != std::string::npos;
    // With the command "cat /a.txt", an array parameter named "command" becomes ["sh","-c","cat
    // /a.txt"], while an array named "paths" becomes a list with just the file.
    if (type == "array") args[name] = is_command ? Json::array({"sh", "-c", command}) : Json::array({file});
    else if (type == "integer" || type == "number") args[name] = 1;
    else if (type == "boolean") args[name] = false;
    else args[name] = is_command ? command : file;
  }
  return args;
}

// The test owns one plan for a whole conversation; real_provider_answer copies it for each request
// and narrows the copy's tools to the one chosen. The builders read tools.front() only when there
// is a call, so the list may be empty for a plan that never calls.
struct TurnPlan {
  std::string format;              // the provider's
  // The order here is the preference: with {"Read", "shell"} and a request that declares both,
  // Read is called wherever the request lists it.
  std::vector<std::string> tools;  // the agent's tools it may call, the first it declares called
  std::string file;                // what it reads
  std::string command;             // for a tool that runs a command
  // Searched for in the raw body, so it must be text that JSON escaping leaves unchanged, and
  // neither the prompt nor a tool's description may hold it, or the call would be skipped.
  std::string marker;              // a text only the tool's result holds
  std::string answer;              // the provider's last word
};

namespace provider_detail {

using common::Json;

// dump() without an indent writes no line breaks, so one data line holds the whole value and the
// blank line ends the event. Without a name there is no "event:" line, as the chat and Gemini
// streams need it.
inline std::string sse(const Json& data, const std::string& name = "") {
  return (name.empty() ? "" : "event: " + name + "\n") + "data: " + data.dump() + "\n\n";
}

inline const char* kThinking = "The user wants the file; I should read it first.";
// Opaque to the builders, which only copy it. Tests compare what comes back on a later request
// with this same constant.
inline const char* kSignature = "RXF1aXZhbGVudCBzaWduYXR1cmUgZm9yIHRoZSB0ZXN0";
// Takes the place of plan.answer whenever a call is made, so the answer's text shows up only in a
// reply without a call.
inline const char* kLead = "I'll read it.";

// This format carries the reasoning as plain "reasoning_content", without the signature the other
// three builders can send.
inline hm_test::FakeAnswer chat(const TurnPlan& plan, bool stream, const std::optional<Json>& call) {
  // finish is a Json and not a string because the field stays present as null in all chunks but
  // the one that ends the choice.
  const auto chunk = [](const Json& delta, const Json& finish) {
    return sse({{"id", "chatcmpl-j1"},
                {"object", "chat.completion.chunk"},
                {"created", 1},
                {"model", "up"},
                {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
  };
  const Json usage = {{"prompt_tokens", 40}, {"completion_tokens", 12}, {"total_tokens", 52}};
  if (!stream) {
    Json message = {{"role", "assistant"}, {"content", call ? kLead : plan.answer}, {"reasoning_content", kThinking}};
    // The key is added only for a call, so an answer without one has no empty list. The arguments
    // are JSON text inside a string here, hence the dump().
    if (call)
      message["tool_calls"] =
          Json::array({{{"id", "call_j1"},
                        {"type", "function"},
                        {"function", {{"name", plan.tools.front()}, {"arguments", call->dump()}}}}});
    return {200,
            {},
            Json{{"id", "chatcmpl-j1"},
                 {"object", "chat.completion"},
                 {"created", 1},
                 {"model", "up"},
                 {"choices",
                  Json::array({{{"index", 0}, {"message", message}, {"finish_reason", call ? "tool_calls" : "stop"}}})},
                 {"usage", usage}}
                .dump()};
  }
  std::string out = chunk({{"role", "assistant"}, {"content", ""}, {"reasoning_content", kThinking}}, nullptr);
  if (call) {
    const std::string args = call->dump();
    // Cut by bytes so that neither half parses alone: {"path":"/a.txt"} has 17 bytes and splits
    // into 8 and 9, {"path": and "/a.txt"}. A reader has to join the pieces before parsing.
    const auto half = args.size() / 2;
    out += chunk({{"content", kLead}}, nullptr);
    // Only the first fragment carries the id, the type and the name.
    out += chunk({{"tool_calls",
                   Json::array({{{"index", 0},
                                 {"id", "call_j1"},
                                 {"type", "function"},
                                 {"function", {{"name", plan.tools.front()}, {"arguments", args.substr(0, half)}}}}})}},
                 nullptr);
    // Text resumed after the call, as several providers send it.
    out += chunk({{"content", " One moment."}}, nullptr);
    // Nothing but the index ties this fragment to the call opened before the text, so a reader
    // that closes the call when text arrives loses the second half.
    out += chunk({{"tool_calls", Json::array({{{"index", 0}, {"function", {{"arguments", args.substr(half)}}}}})}},
                 nullptr);
    out += chunk(Json::object(), "tool_calls");
  } else {
    // The halves are cut by bytes and dump() throws on broken UTF-8, so no multi-byte character of
    // the answer may lie across its middle.
    const auto half = plan.answer.size() / 2;
    out += chunk({{"content", plan.answer.substr(0, half)}}, nullptr);
    out += chunk({{"content", plan.answer.substr(half)}}, nullptr);
    out += chunk(Json::object(), "stop");
  }
  // The usage comes after the finish in a chunk whose choices are empty, so a reader must not take
  // choices[0] for granted.
  out += sse({{"id", "chatcmpl-j1"},
              {"object", "chat.completion.chunk"},
              {"created", 1},
              {"model", "up"},
              {"choices", Json::array()},
              {"usage", usage}});
  // Written by hand, since sse() would dump the word as a quoted JSON string.
  out += "data: [DONE]\n\n";
  return {200, {{"content-type", "text/event-stream"}}, out};
}

// The finished items are built first and used for both forms, so the items a stream announces one
// by one equal those of its closing response.
inline hm_test::FakeAnswer responses(const TurnPlan& plan, bool stream, const std::optional<Json>& call) {
  const Json reasoning = {{"id", "rs_j1"},
                          {"type", "reasoning"},
                          {"summary", Json::array({{{"type", "summary_text"}, {"text", kThinking}}})},
                          {"encrypted_content", kSignature}};
  const std::string text = call ? kLead : plan.answer;
  const Json message = {
      {"id", "msg_j1"},
      {"type", "message"},
      {"status", "completed"},
      {"role", "assistant"},
      {"content", Json::array({{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}}})}};
  // Stays null without a call and is then neither put in the output nor streamed.
  Json function_call;
  if (call)
    function_call = {{"id", "fc_j1"},        {"type", "function_call"},    {"status", "completed"},
                     {"call_id", "call_j1"}, {"name", plan.tools.front()}, {"arguments", call->dump()}};
  // The position in this list is the "output_index" used by the events below: reasoning 0, message
  // 1, call 2.
  Json output = Json::array({reasoning, message});
  if (call) output.push_back(function_call);
  const auto response = [&](const std::string& status, const Json& items, const Json& usage) {
    return Json{{"id", "resp_j1"},  {"object", "response"}, {"created_at", 1},
                {"status", status}, {"model", "up"},        {"output", items},
                {"usage", usage},   {"error", nullptr},     {"incomplete_details", nullptr}};
  };
  const Json usage = {{"input_tokens", 40},
                      {"input_tokens_details", {{"cached_tokens", 0}}},
                      {"output_tokens", 12},
                      {"output_tokens_details", {{"reasoning_tokens", 5}}},
                      {"total_tokens", 52}};
  if (!stream) return {200, {}, response("completed", output, usage).dump()};
  int sequence = 0;
  // Numbers the events in the order of the calls, from 0, so each call must stay in the order it
  // is sent. The closing response.completed gets 10 without a tool call and 15 with one. The data
  // is taken by value because the number is written into it.
  const auto event = [&](Json data) {
    data["sequence_number"] = sequence++;
    const std::string type = data["type"];
    return sse(data, type);
  };
  std::string out =
      event({{"type", "response.created"}, {"response", response("in_progress", Json::array(), nullptr)}});
  // Announced with an empty summary, which the delta then fills; the encrypted content is there
  // from the start.
  Json opened = reasoning;
  opened["summary"] = Json::array();
  out += event({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", opened}});
  out += event({{"type", "response.reasoning_summary_text.delta"},
                {"item_id", "rs_j1"},
                {"output_index", 0},
                {"summary_index", 0},
                {"delta", kThinking}});
  out += event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", reasoning}});
  // Opened in progress and without content, since the part and its text follow in events of their
  // own.
  Json empty_message = message;
  empty_message["status"] = "in_progress";
  empty_message["content"] = Json::array();
  out += event({{"type", "response.output_item.added"}, {"output_index", 1}, {"item", empty_message}});
  out += event({{"type", "response.content_part.added"},
                {"item_id", "msg_j1"},
                {"output_index", 1},
                {"content_index", 0},
                {"part", {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}}}});
  out += event({{"type", "response.output_text.delta"},
                {"item_id", "msg_j1"},
                {"output_index", 1},
                {"content_index", 0},
                {"delta", text}});
  out += event({{"type", "response.output_text.done"},
                {"item_id", "msg_j1"},
                {"output_index", 1},
                {"content_index", 0},
                {"text", text}});
  out += event({{"type", "response.content_part.done"},
                {"item_id", "msg_j1"},
                {"output_index", 1},
                {"content_index", 0},
                {"part", message["content"][0]}});
  out += event({{"type", "response.output_item.done"}, {"output_index", 1}, {"item", message}});
  if (call) {
    // The copy drops the arguments, or a reader that appends the deltas to the announced item
    // would hold them twice.
    Json empty_call = function_call;
    empty_call["status"] = "in_progress";
    empty_call["arguments"] = "";
    out += event({{"type", "response.output_item.added"}, {"output_index", 2}, {"item", empty_call}});
    const std::string args = call->dump();
    out += event({{"type", "response.function_call_arguments.delta"},
                  {"item_id", "fc_j1"},
                  {"output_index", 2},
                  {"delta", args.substr(0, args.size() / 2)}});
    out += event({{"type", "response.function_call_arguments.delta"},
                  {"item_id", "fc_j1"},
                  {"output_index", 2},
                  {"delta", args.substr(args.size() / 2)}});
    out += event({{"type", "response.function_call_arguments.done"},
                  {"item_id", "fc_j1"},
                  {"output_index", 2},
                  {"arguments", args}});
    out += event({{"type", "response.output_item.done"}, {"output_index", 2}, {"item", function_call}});
  }
  // Repeats the full output along with the usage; this event ends the stream, with no "[DONE]"
  // after it.
  out += event({{"type", "response.completed"}, {"response", response("completed", output, usage)}});
  return {200, {{"content-type", "text/event-stream"}}, out};
}

// The tool's input is an object in the whole message, unlike the argument text of the two OpenAI
// formats; only the stream sends it as pieces of text.
inline hm_test::FakeAnswer anthropic(const TurnPlan& plan, bool stream, const std::optional<Json>& call) {
  const std::string text = call ? kLead : plan.answer;
  Json content = Json::array(
      {{{"type", "thinking"}, {"thinking", kThinking}, {"signature", kSignature}}, {{"type", "text"}, {"text", text}}});
  if (call)
    content.push_back({{"type", "tool_use"}, {"id", "toolu_j1"}, {"name", plan.tools.front()}, {"input", *call}});
  const std::string stop = call ? "tool_use" : "end_turn";
  Json message = {{"id", "msg_j1"},           {"type", "message"},
                  {"role", "assistant"},      {"model", "up"},
                  {"content", content},       {"stop_reason", stop},
                  {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 40}, {"output_tokens", 12}}}};
  if (!stream) return {200, {}, message.dump()};
  const auto event = [](const Json& data) { return sse(data, data["type"].get<std::string>()); };
  // The opening message is the final one with its results taken out: no content, no stop reason,
  // and an output count of 1 that the message_delta later replaces with 12.
  Json start = message;
  start["content"] = Json::array();
  start["stop_reason"] = nullptr;
  start["usage"] = {{"input_tokens", 40}, {"output_tokens", 1}};
  std::string out = event({{"type", "message_start"}, {"message", start}});
  out += event({{"type", "content_block_start"},
                {"index", 0},
                {"content_block", {{"type", "thinking"}, {"thinking", ""}, {"signature", ""}}}});
  out += event({{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "thinking_delta"}, {"thinking", kThinking}}}});
  // The signature has a delta of its own, after the thinking and before the block's stop, so it
  // belongs to block 0.
  out += event({{"type", "content_block_delta"},
                {"index", 0},
                {"delta", {{"type", "signature_delta"}, {"signature", kSignature}}}});
  out += event({{"type", "content_block_stop"}, {"index", 0}});
  out += event({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}});
  out += event({{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
  out += event({{"type", "content_block_stop"}, {"index", 1}});
  if (call) {
    const std::string args = call->dump();
    // The block opens with an empty input object; the arguments follow as text fragments that
    // parse only once joined.
    out +=
        event({{"type", "content_block_start"},
               {"index", 2},
               {"content_block",
                {{"type", "tool_use"}, {"id", "toolu_j1"}, {"name", plan.tools.front()}, {"input", Json::object()}}}});
    out += event({{"type", "content_block_delta"},
                  {"index", 2},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", args.substr(0, args.size() / 2)}}}});
    out += event({{"type", "content_block_delta"},
                  {"index", 2},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", args.substr(args.size() / 2)}}}});
    out += event({{"type", "content_block_stop"}, {"index", 2}});
  }
  out += event({{"type", "message_delta"},
                {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 12}}}});
  out += event({{"type", "message_stop"}});
  return {200, {{"content-type", "text/event-stream"}}, out};
}

// Function arguments go out as one object, never cut, and a part is the smallest thing a chunk
// carries.
inline hm_test::FakeAnswer gemini(const TurnPlan& plan, bool stream, const std::optional<Json>& call) {
  const std::string text = call ? kLead : plan.answer;
  const Json usage = {{"promptTokenCount", 40}, {"candidatesTokenCount", 12}, {"totalTokenCount", 52}};
  // An unfinished chunk leaves out finishReason and usageMetadata altogether, where the chat
  // format writes a null.
  const auto chunk = [&](const Json& parts, const std::optional<std::string>& finish, bool with_usage) {
    Json candidate = {{"content", {{"role", "model"}, {"parts", parts}}}, {"index", 0}};
    if (finish) candidate["finishReason"] = *finish;
    Json out = {{"candidates", Json::array({candidate})}};
    if (with_usage) out["usageMetadata"] = usage;
    out["modelVersion"] = "up";
    out["responseId"] = "resp_j1";
    return out;
  };
  // The "thought" flag alone tells reasoning from text. The signature sits beside the functionCall
  // below, so an answer without a call has none.
  Json parts = Json::array({{{"text", kThinking}, {"thought", true}}, {{"text", text}}});
  if (call)
    parts.push_back(
        {{"functionCall", {{"name", plan.tools.front()}, {"args", *call}}}, {"thoughtSignature", kSignature}});
  // The finish is "STOP" with a call too; a reader learns of the call from its part.
  if (!stream) return {200, {}, chunk(parts, "STOP", true).dump()};
  std::string out;
  // Sends all parts but the last. With a call there are three parts, so two chunks go out here and
  // the call leaves with the finish and the usage.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out += sse(chunk(Json::array({parts[i]}), std::nullopt, false));
  out += sse(chunk(Json::array({parts.back()}), "STOP", true));
  return {200, {{"content-type", "text/event-stream"}}, out};
}

}  // namespace provider_detail

// The provider's answer to one request of the turn. A request without the
// agent's tool (a title, a summary, a check) gets the answer text.
inline hm_test::FakeAnswer real_provider_answer(const TurnPlan& plan, const hm_test::SeenRequest& seen) {
  using common::Json;
  // Exceptions are off, so a body that is not JSON gives a discarded value, which ends in a whole
  // answer without a call.
  const Json body = Json::parse(seen.body, nullptr, false);
  // Gemini asks for a stream by the method in the path, the other formats by a field of the body.
  const bool stream = seen.target.find("streamGenerateContent") != std::string::npos ||
                      (body.is_object() && body.value("stream", false));
  std::optional<Json> call;
  // The plan is shared by all requests of the conversation, so the chosen tool is written to a
  // copy.
  TurnPlan turn = plan;
  if (seen.body.find(plan.marker) == std::string::npos) {
    const auto declared = declared_tools(plan.format, body);
    for (const auto& wanted : plan.tools) {
      // No break here: if a request declares the same name twice, the last declaration's schema
      // fills the call.
      for (const auto& d : declared)
        if (d.name == wanted) {
          call = required_arguments(d.schema, plan.file, plan.command);
          turn.tools = {wanted};
        }
      if (call) break;
    }
  }
  // Any format but the three named is answered as Gemini, the same fallback declared_tools uses.
  if (plan.format == "openai-chat") return provider_detail::chat(turn, stream, call);
  if (plan.format == "openai-responses") return provider_detail::responses(turn, stream, call);
  if (plan.format == "anthropic") return provider_detail::anthropic(turn, stream, call);
  return provider_detail::gemini(turn, stream, call);
}

}  // namespace bridge_test
