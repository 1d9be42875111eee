#pragma once

// MiniMax writes its reasoning inline in the answer text, between "<think>"
// and "</think>". The splitter turns such text into reasoning and text
// blocks of the universal stream. A tag may be cut between two pieces, so
// the parser gives out only text known not to begin the tag it looks for and
// holds back a trailing fragment (at most 7 bytes) until the next piece or
// the block's end. One upstream block may become several, so every block
// passed on is numbered from the splitter's own counter.

#include "hm_ai_api_bridge/providers/stream_transform.hpp"
#include "hm_ai_api_bridge/stream.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::providers::minimax::think_tags {

using Events = std::vector<stream::UniversalEvent>;

struct ThinkSegment {
  std::string text;
  bool is_think = false;
};

struct ThinkTagParser {
  std::string pending;
  bool in_think = false;

  // Splits `input` into runs; unless `final`, a trailing fragment that may
  // grow into the tag looked for goes to `pending`.
  void parse_stable_input(std::string_view input, bool final, std::vector<ThinkSegment>& segments);
  static void push_segment(std::vector<ThinkSegment>& segments, bool is_think, std::string_view text);
};

struct OpenBlock {
  uint64_t index = 0;
  bool reasoning = false;
};

struct ThinkBlockState {
  ThinkTagParser parser;
  std::optional<OpenBlock> open_block;
  bool saw_text = false;
};

class MiniMaxThinkTagSplitter {
 public:
  // The events of one upstream answer or chunk, replaced in place.
  void transform(Events& events);
  void push_text(uint64_t index, std::string text, Events& out);
  // Gives out the block's held-back text and closes its open block.
  void flush_text_index(uint64_t index, Events& out);
  void flush_all_text(Events& out);

 private:
  void emit_segments(uint64_t index, std::vector<ThinkSegment>& segments, Events& out);
  void emit_run(ThinkBlockState& block, bool is_think, std::string text, Events& out);
  std::map<uint64_t, ThinkBlockState> blocks_;
  BlockNumbering numbering_;
  // Reused between calls, so that a chunk costs no allocation of its own.
  std::vector<ThinkSegment> segments_;
  Events scratch_;
};

}  // namespace hm_ai_api_bridge::providers::minimax::think_tags
