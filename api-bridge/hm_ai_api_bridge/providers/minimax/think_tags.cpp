#include "hm_ai_api_bridge/providers/minimax/think_tags.hpp"

#include <algorithm>

namespace hm_ai_api_bridge::providers::minimax::think_tags {

namespace um = universal::model;
namespace ev = hm_ai_api_bridge::stream::event;

namespace {

constexpr std::string_view kOpen = "<think>";
constexpr std::string_view kClose = "</think>";

// The largest K below the tag's length with `rest` ending in the tag's
// first K bytes.
size_t hold_back(std::string_view rest, std::string_view tag) {
  for (size_t k = std::min(tag.size() - 1, rest.size()); k > 0; --k)
    if (rest.ends_with(tag.substr(0, k))) return k;
  return 0;
}

}  // namespace

void ThinkTagParser::push_segment(std::vector<ThinkSegment>& segments, bool is_think, std::string_view text) {
  if (text.empty()) return;
  if (!segments.empty() && segments.back().is_think == is_think) {
    segments.back().text += text;
    return;
  }
  segments.push_back(ThinkSegment{std::string(text), is_think});
}

void ThinkTagParser::parse_stable_input(std::string_view input, bool final, std::vector<ThinkSegment>& segments) {
  size_t p = 0;
  while (p < input.size()) {
    std::string_view tag = in_think ? kClose : kOpen;
    size_t at = input.find(tag, p);
    if (at != std::string_view::npos) {
      push_segment(segments, in_think, input.substr(p, at - p));
      in_think = !in_think;
      p = at + tag.size();
      continue;
    }
    std::string_view rest = input.substr(p);
    size_t k = final ? 0 : hold_back(rest, tag);
    push_segment(segments, in_think, rest.substr(0, rest.size() - k));
    pending.append(rest.substr(rest.size() - k));
    break;
  }
}

void MiniMaxThinkTagSplitter::emit_run(ThinkBlockState& block, bool is_think, std::string text, Events& out) {
  if (!block.open_block || block.open_block->reasoning != is_think) {
    if (block.open_block) out.emplace_back(ev::ContentStop{block.open_block->index, std::nullopt});
    uint64_t index = numbering_.next();
    if (is_think) out.emplace_back(ev::ContentStart{index, um::block::Reasoning{}});
    else out.emplace_back(ev::ContentStart{index, um::block::Text{}});
    block.open_block = OpenBlock{index, is_think};
  }
  uint64_t index = block.open_block->index;
  if (is_think) out.emplace_back(ev::ReasoningDelta{index, std::move(text)});
  else out.emplace_back(ev::TextDelta{index, std::move(text)});
}

void MiniMaxThinkTagSplitter::emit_segments(uint64_t index, std::vector<ThinkSegment>& segments, Events& out) {
  ThinkBlockState& block = blocks_[index];
  for (auto& segment : segments) emit_run(block, segment.is_think, std::move(segment.text), out);
  segments.clear();
}

void MiniMaxThinkTagSplitter::push_text(uint64_t index, std::string text, Events& out) {
  ThinkBlockState& block = blocks_[index];
  block.saw_text = true;
  // Text without '<' begins no tag: it passes on whole, as it came.
  if (block.parser.pending.empty() && text.find('<') == std::string::npos) {
    if (!text.empty()) emit_run(block, block.parser.in_think, std::move(text), out);
    return;
  }
  std::string input = std::move(block.parser.pending);
  block.parser.pending.clear();
  input += text;
  block.parser.parse_stable_input(input, false, segments_);
  emit_segments(index, segments_, out);
}

void MiniMaxThinkTagSplitter::flush_text_index(uint64_t index, Events& out) {
  auto it = blocks_.find(index);
  if (it == blocks_.end()) return;
  std::string held = std::move(it->second.parser.pending);
  it->second.parser.pending.clear();
  it->second.parser.parse_stable_input(held, true, segments_);
  emit_segments(index, segments_, out);
  if (it->second.open_block) out.emplace_back(ev::ContentStop{it->second.open_block->index, std::nullopt});
  blocks_.erase(it);
}

void MiniMaxThinkTagSplitter::flush_all_text(Events& out) {
  while (!blocks_.empty()) flush_text_index(blocks_.begin()->first, out);
}

void MiniMaxThinkTagSplitter::transform(Events& events) {
  rewrite_events(events, scratch_, [&](auto& e, Events& out) {
    using T = std::decay_t<decltype(e)>;
    if constexpr (std::is_same_v<T, ev::ContentStart>) {
      if (e.block.template get<um::block::Text>()) {
        blocks_.try_emplace(e.index);
        return;
      }
      out.emplace_back(ev::ContentStart{numbering_.mapped(e.index), std::move(e.block)});
    } else if constexpr (std::is_same_v<T, ev::TextDelta>) {
      push_text(e.index, std::move(e.text), out);
    } else if constexpr (std::is_same_v<T, ev::ReasoningDelta>) {
      numbering_.renumber(e.index);
      out.emplace_back(std::move(e));
    } else if constexpr (std::is_same_v<T, ev::ContentStop>) {
      const um::block::Text* text = e.block ? e.block->template get<um::block::Text>() : nullptr;
      if (text) {
        auto it = blocks_.find(e.index);
        if (it != blocks_.end() && !it->second.saw_text && !text->text.empty()) push_text(e.index, text->text, out);
        flush_text_index(e.index, out);
        return;
      }
      if (blocks_.contains(e.index)) {
        flush_text_index(e.index, out);
        return;
      }
      numbering_.renumber(e.index);
      out.emplace_back(std::move(e));
    } else if constexpr (std::is_same_v<T, ev::MessageStop> || std::is_same_v<T, ev::ResponseStop>) {
      flush_all_text(out);
      out.emplace_back(std::move(e));
    } else {
      out.emplace_back(std::move(e));
    }
  });
}

}  // namespace hm_ai_api_bridge::providers::minimax::think_tags
