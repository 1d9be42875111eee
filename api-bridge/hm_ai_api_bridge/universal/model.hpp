#pragma once

// The provider-neutral model through which every model-API translation
// passes. Every record owns all of its contents: copying one copies
// everything in it (a copied block or item shares nothing with the original).
// Of these records only ContentBlock, Usage and FinishReason have a JSON form.

#include "hm_ai_api_bridge/json.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace hm_ai_api_bridge::stream {
struct UniversalEvent;
}

namespace hm_ai_api_bridge::universal::model {

// A record that is one of several kinds, built from any of them.
template <class... Kinds>
struct OneOf {
  using Variant = std::variant<Kinds...>;
  Variant value;

  OneOf() = default;
  template <class T>
  requires std::is_constructible_v<Variant, T&&> OneOf(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&value);
  }
};

using json::Map;
using json::Raw;

enum class WireFormat { OpenAiResponses, OpenAiChat, Anthropic, Gemini };

enum class Role { Developer, System, User, Assistant, Tool };
// "developer", "system", ... as the wire formats spell them.
std::string_view role_text(Role role);

enum class ServerToolKind { WebSearch, XSearch, FileSearch, CodeInterpreter, CodeExecution };

struct GenerationSettings {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<uint64_t> max_tokens;
  // The JSON Schema the answer's text must follow.
  std::optional<Raw> response_schema;
  Map extensions;
};

struct ReasoningConfig {
  std::optional<uint64_t> budget_tokens;
  std::optional<std::string> effort;
  Map extensions;
  std::optional<bool> enabled;
};

namespace tool_choice {
struct Auto {};
struct None {};
struct Required {};
struct Function {
  std::string name;
};
struct ServerTool {
  ServerToolKind kind;
};
}  // namespace tool_choice
using ToolChoice = std::variant<tool_choice::Auto, tool_choice::None, tool_choice::Required, tool_choice::Function,
                                tool_choice::ServerTool>;

struct UniversalTool {
  std::string name;
  std::optional<std::string> description;
  std::optional<Raw> parameters;
  Map extensions;
  std::optional<bool> strict;
};

struct ServerToolDeclaration {
  std::string tool_type;
  std::optional<std::string> name;
  Raw config;
  Raw raw;
  Map extensions;
  WireFormat source_format = WireFormat::OpenAiResponses;
  ServerToolKind kind = ServerToolKind::WebSearch;
};

struct ContentBlock;

namespace block {
struct Text {
  std::string text;
};
struct Image {
  std::optional<std::string> media_type;
  std::optional<std::string> url;
  std::optional<std::string> data;
  Map extensions;
};
struct File {
  std::optional<std::string> media_type;
  std::optional<std::string> filename;
  std::optional<std::string> url;
  std::optional<std::string> data;
  Map extensions;
};
struct ToolCall {
  std::string id;
  std::string name;
  Raw arguments;
  Map extensions;
};
struct ToolResult {
  std::string tool_call_id;
  std::vector<ContentBlock> content;
  Map extensions;
  bool is_error = false;
};
struct Reasoning {
  std::optional<std::string> text;
  std::optional<std::string> encrypted;
  Map extensions;
};
struct Unknown {
  Raw raw;
};
}  // namespace block

struct ContentBlock : OneOf<block::Text, block::Image, block::File, block::ToolCall, block::ToolResult,
                            block::Reasoning, block::Unknown> {
  using OneOf::OneOf;
};

// The JSON tag of a block: "text", "image", ..., "unknown".
std::string_view block_tag(const ContentBlock& block);

namespace item {
struct Message {
  std::vector<ContentBlock> content;
  std::optional<std::string> id;
  Map extensions;
  Role role = Role::User;
};
struct ToolCall {
  std::string id;
  std::string name;
  json::Raw arguments;
  Map extensions;
};
struct ToolResult {
  std::string tool_call_id;
  std::vector<ContentBlock> content;
  Map extensions;
  bool is_error = false;
};
struct Reasoning {
  std::optional<std::string> id;
  std::optional<std::string> text;
  std::optional<std::string> encrypted;
  Map extensions;
};
struct Raw {
  json::Raw value;
};
}  // namespace item

struct UniversalItem : OneOf<item::Message, item::ToolCall, item::ToolResult, item::Reasoning, item::Raw> {
  using OneOf::OneOf;
};

struct UniversalRequest {
  GenerationSettings generation;
  std::optional<ReasoningConfig> reasoning;
  std::vector<ContentBlock> instructions;
  std::vector<UniversalItem> items;
  std::vector<UniversalTool> tools;
  std::vector<ServerToolDeclaration> server_tools;
  std::optional<std::string> model;
  std::optional<ToolChoice> tool_choice;
  std::optional<Raw> raw_request;
  WireFormat source_format = WireFormat::OpenAiChat;
  Map extensions;
  bool stream = false;
};

struct Usage {
  std::optional<uint64_t> input_tokens;
  std::optional<uint64_t> output_tokens;
  std::optional<uint64_t> total_tokens;
  friend bool operator==(const Usage&, const Usage&) = default;
};

enum class FinishReason { Stop, Length, ToolCall, ContentFilter, Error, Unknown };

struct UniversalResponse {
  std::optional<Usage> usage;
  std::vector<UniversalItem> items;
  std::optional<std::string> id;
  std::optional<std::string> model;
  std::optional<std::string> status;
  Map extensions;
  std::optional<FinishReason> finish_reason;

  // Folds a streamed or complete answer into one response (universal/events).
  static UniversalResponse from_events(std::span<const stream::UniversalEvent> events);
};

// ---- JSON forms ----

void write(json::Writer& w, const ContentBlock& block);
void write(json::Writer& w, std::span<const ContentBlock> blocks);  // an array
// Compact JSON text; a list's elements separated by a comma and no blank.
std::string to_text(const ContentBlock& block);
std::string to_text(std::span<const ContentBlock> blocks);
json::Value to_value(const ContentBlock& block);

void write(json::Writer& w, const Usage& usage);
std::string to_text(const Usage& usage);

std::string_view finish_reason_text(FinishReason reason);
void write(json::Writer& w, FinishReason reason);
// The JSON string of one of the six texts, or an object with exactly one
// member named by one and holding null; anything else fails with the
// reader's error, which callers reading back stored state treat as no reason.
FinishReason read_finish_reason(const json::Value& value);

}  // namespace hm_ai_api_bridge::universal::model
