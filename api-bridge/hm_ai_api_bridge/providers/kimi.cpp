/*
 * Adapts requests for Kimi and turns tool calls that arrive as tagged text into proper tool-call
 * events. Text blocks are held back from start to stop, since only the whole text shows whether it
 * is a tagged section; other blocks pass through at once. A held block then comes out as one event
 * group per call, or as plain text in a single delta. Content indexes are renumbered because one
 * incoming block may become several. The tool names must be declared before the events arrive for
 * prefixed names to be resolved.
 */
#include "hm_ai_api_bridge/providers/kimi.hpp"

#include "hm_ai_api_bridge/providers/json_edit.hpp"

#include "common/error.hpp"
#include "common/unicode.hpp"

#include <algorithm>

namespace hm_ai_api_bridge::providers::kimi {

namespace um = universal::model;
namespace ev = hm_ai_api_bridge::stream::event;
using json::Value;

namespace {

constexpr std::string_view kSectionBegin = "<|tool_calls_section_begin|>";
constexpr std::string_view kSectionEnd = "<|tool_calls_section_end|>";
constexpr std::string_view kCallBegin = "<|tool_call_begin|>";
constexpr std::string_view kArgumentBegin = "<|tool_call_argument_begin|>";
constexpr std::string_view kCallEnd = "<|tool_call_end|>";

// "functions.read:0" names "functions.read": a trailing ":" and digits are
// the call's number.
std::string_view tool_name_of(std::string_view id) {
  // Only the last colon counts: "a:b:1" gives "a:b", while "read:x" stays whole. ":3" gives an
  // empty name, which the parser rejects.
  size_t colon = id.rfind(':');
  if (colon == std::string_view::npos) return id;
  std::string_view suffix = id.substr(colon + 1);
  if (!std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; })) return id;
  return common::unicode::trim(id.substr(0, colon));
}

// A marker found from `from` that ends at or before `end`.
std::optional<size_t> find_before(std::string_view text, std::string_view marker, size_t from, size_t end) {
  size_t at = text.find(marker, from);
  if (at == std::string_view::npos || at + marker.size() > end) return std::nullopt;
  return at;
}

}  // namespace

// All or nothing: one malformed call, or stray text between calls, gives none, and the caller then
// treats the whole block as plain text.
std::optional<std::vector<KimiTaggedToolCall>> parse_tagged_tool_calls(std::string_view text) {
  std::string_view t = common::unicode::trim(text);
  // The length check keeps the two section markers from overlapping, so the end computed below is
  // never before the start.
  if (t.size() < kSectionBegin.size() + kSectionEnd.size() || !t.starts_with(kSectionBegin) ||
      !t.ends_with(kSectionEnd))
    return std::nullopt;
  size_t p = kSectionBegin.size();
  const size_t end = t.size() - kSectionEnd.size();
  std::vector<KimiTaggedToolCall> calls;
  while (p < end) {
    std::string_view rest = t.substr(p, end - p);
    std::string_view trimmed = common::unicode::trim(rest);
    if (trimmed.empty()) break;
    // Trimming gives a view into the same buffer, so the pointer difference is the number of
    // leading blank bytes to skip.
    if (trimmed.data() != rest.data()) {
      p += static_cast<size_t>(trimmed.data() - rest.data());
      continue;
    }
    if (!rest.starts_with(kCallBegin)) return std::nullopt;
    p += kCallBegin.size();
    // The searches stop at the section's end, so a marker that would run into the closing one is
    // not accepted.
    auto argument = find_before(t, kArgumentBegin, p, end);
    if (!argument) return std::nullopt;
    std::string_view id = common::unicode::trim(t.substr(p, *argument - p));
    if (id.empty()) return std::nullopt;
    size_t arguments_from = *argument + kArgumentBegin.size();
    auto call_end = find_before(t, kCallEnd, arguments_from, end);
    if (!call_end) return std::nullopt;
    json::Raw arguments;
    try {
      arguments = json::Raw::parse(common::unicode::trim(t.substr(arguments_from, *call_end - arguments_from)));
    } catch (const ::common::Error&) {
      return std::nullopt;
    }
    // Arguments must be a JSON object; valid JSON such as a list or a number is refused.
    if (arguments.text.front() != '{') return std::nullopt;
    std::string_view name = tool_name_of(id);
    if (name.empty()) return std::nullopt;
    calls.push_back(KimiTaggedToolCall{std::string(id), std::string(name), std::move(arguments)});
    p = *call_end + kCallEnd.size();
  }
  // A section without calls is not a tool call and stays text.
  if (calls.empty()) return std::nullopt;
  return calls;
}

// Two model aliases are replaced by the name sent upstream, compared exactly; thinking is turned
// off whatever the client asked for.
void KimiBridgeAdapter::prepare_anthropic_request(Value& body) {
  if (!body.is_object()) return;
  if (Value* model = body.find("model")) {
    const std::string* name = model->as_string();
    if (name && (*name == "k2p5" || *name == "kimi-code")) *model = Value("kimi-for-coding");
  }
  Value thinking = Value::object();
  thinking.set("type", "disabled");
  body.set("thinking", std::move(thinking));
}

void KimiBridgeAdapter::declare_tools(std::vector<std::string> names) { declared_ = std::move(names); }

// With "read" declared, "functions.read" becomes "read". If "functions.read" itself is declared,
// or neither is, the name stays, so a prefix is cut only when that leads to a known tool.
std::string KimiBridgeAdapter::declared_name(std::string name) const {
  constexpr std::string_view kNamespace = "functions.";
  const auto declared = [&](std::string_view n) {
    return std::find(declared_.begin(), declared_.end(), n) != declared_.end();
  };
  if (declared(name) || !std::string_view(name).starts_with(kNamespace)) return name;
  if (std::string_view bare = std::string_view(name).substr(kNamespace.size()); declared(bare))
    return std::string(bare);
  return name;
}

void KimiBridgeAdapter::flush_text_block(PendingTextBlock block, const std::optional<um::ContentBlock>& stop_block,
                                         Events& out) {
  if (auto calls = parse_tagged_tool_calls(block.text)) {
    saw_tool_calls_ = true;
    for (auto& call : *calls) {
      call.name = declared_name(std::move(call.name));
      // Each call takes an index of its own, so a section with two calls yields two complete
      // start, delta, stop groups.
      uint64_t index = numbering_.next();
      // The text is copied before the arguments move into the block, as the delta needs it too.
      std::string arguments = call.arguments.text;
      um::block::ToolCall tool{call.id, call.name, std::move(call.arguments), {}};
      out.emplace_back(ev::ContentStart{index, tool});
      out.emplace_back(ev::ToolCallDelta{std::move(call.name), std::move(call.id), std::move(arguments)});
      out.emplace_back(ev::ContentStop{index, std::move(tool)});
    }
    return;
  }
  uint64_t index = numbering_.next();
  out.emplace_back(ev::ContentStart{index, um::block::Text{block.text}});
  // An empty block still gets its start and stop, but no delta.
  if (!block.text.empty()) out.emplace_back(ev::TextDelta{index, block.text});
  // The upstream's final block is passed on when there is one; a block flushed without its stop
  // event gets one built from the held text.
  out.emplace_back(ev::ContentStop{index, stop_block ? *stop_block : um::ContentBlock(um::block::Text{block.text})});
}

void KimiBridgeAdapter::flush_all_pending_text(Events& out) {
  auto held = std::move(pending_);
  // The map is cleared explicitly because a moved-from container need not be empty.
  pending_.clear();
  for (auto& [index, block] : held) flush_text_block(std::move(block), std::nullopt, out);
}

void KimiBridgeAdapter::transform_upstream_events(Events& events) {
  rewrite_events(events, scratch_, [&](auto& e, Events& out) {
    using T = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<T, ev::ContentStart>) {
      if (e.block.template get<um::block::Text>()) {
        // The start is withheld until the flush. A second start for an index still held begins its
        // text anew.
        auto [it, inserted] = pending_.try_emplace(e.index, PendingTextBlock{{}, e.index});
        if (!inserted) it->second.text.clear();
        return;
      }
      out.emplace_back(ev::ContentStart{numbering_.mapped(e.index), std::move(e.block)});
    } else if constexpr (std::is_same_v<T, ev::TextDelta>) {
      // A delta for a held block only adds to its text; one for a block that is not held goes out
      // under its new index.
      if (auto it = pending_.find(e.index); it != pending_.end()) {
        it->second.text += e.text;
        return;
      }
      numbering_.renumber(e.index);
      out.emplace_back(std::move(e));
    } else if constexpr (std::is_same_v<T, ev::ReasoningDelta>) {
      numbering_.renumber(e.index);
      out.emplace_back(std::move(e));
    } else if constexpr (std::is_same_v<T, ev::ContentStop>) {
      auto it = pending_.find(e.index);
      if (it == pending_.end()) {
        numbering_.renumber(e.index);
        out.emplace_back(std::move(e));
        return;
      }
      // The block is moved out before the erase, which destroys the map's entry.
      PendingTextBlock block = std::move(it->second);
      pending_.erase(it);
      // When no delta brought any text, the stop event's block may still carry it whole, and it is
      // checked for tagged calls as well.
      if (block.text.empty() && e.block)
        if (const auto* t = e.block->template get<um::block::Text>()) block.text = t->text;
      flush_text_block(std::move(block), e.block, out);
    } else if constexpr (std::is_same_v<T, ev::MessageStop>) {
      // Blocks without a stop event must come out before the message ends. Flushing first also
      // lets calls found in them set the flag that the finish reason depends on.
      flush_all_pending_text(out);
      if (saw_tool_calls_) e.finish_reason = um::FinishReason::ToolCall;
      // Cleared so that the next message doesn't inherit the tool-call finish reason.
      saw_tool_calls_ = false;
      out.emplace_back(std::move(e));
    } else if constexpr (std::is_same_v<T, ev::ResponseStop>) {
      // Covers text still held when the response ends without a message stop before it.
      flush_all_pending_text(out);
      out.emplace_back(std::move(e));
      saw_tool_calls_ = false;
    } else {
      out.emplace_back(std::move(e));
    }
  });
}

}  // namespace hm_ai_api_bridge::providers::kimi
