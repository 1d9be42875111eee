#pragma once

// Kimi models may write their tool calls as tagged text inside a text block.
// The adapter holds every text block back until it ends; a block whose whole
// text is a tagged tool-call section becomes one tool-call block per call,
// anything else passes on as the text it was. Every block passed on is
// numbered from the adapter's own counter, since one upstream block may
// become several. It also adjusts Anthropic requests to Kimi's coding
// endpoint.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/providers/stream_transform.hpp"
#include "hm_ai_api_bridge/stream.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::providers::kimi {

using Events = std::vector<stream::UniversalEvent>;

struct PendingTextBlock {
  std::string text;
  uint64_t index = 0;
};

struct KimiTaggedToolCall {
  std::string id;
  std::string name;
  json::Raw arguments;
};

// The calls of a block whose trimmed text is one well-formed tagged section;
// none for anything else.
std::optional<std::vector<KimiTaggedToolCall>> parse_tagged_tool_calls(std::string_view text);

class KimiBridgeAdapter {
 public:
  static void prepare_anthropic_request(json::Value& body);

  // The tool names the client declared. Kimi names a call "functions.<tool>":
  // a repaired call takes the declared name it stands for, since a client
  // runs only the tools it declared, by their names. A name declared as Kimi
  // wrote it, or one that stands for none, is kept.
  void declare_tools(std::vector<std::string> names);
  std::string declared_name(std::string name) const;

  // The events of one upstream answer or chunk, replaced in place.
  void transform_upstream_events(Events& events);
  void flush_text_block(PendingTextBlock block, const std::optional<universal::model::ContentBlock>& stop_block,
                        Events& out);
  void flush_all_pending_text(Events& out);

 private:
  std::vector<std::string> declared_;
  std::map<uint64_t, PendingTextBlock> pending_;
  bool saw_tool_calls_ = false;
  BlockNumbering numbering_;
  Events scratch_;
};

}  // namespace hm_ai_api_bridge::providers::kimi
