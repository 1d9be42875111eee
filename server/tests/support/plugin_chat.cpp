#include "support/plugin_chat.hpp"

namespace hm_test {

using common::Json;

std::string first_text(const Json& blocks) {
  for (const auto& block : blocks)
    if (block.value("type", "") == "text") return block.value("text", "");
  return {};
}

Json prompt_step(const std::string& chat, const std::string& text, const std::string& label, bool async) {
  Json meta = {{"hm.channel",
                {{"channelInstanceId", "testchat"},
                 {"actorId", "bot"},
                 {"chatId", chat},
                 {"scope", "dm"},
                 {"addressedBy", "dm"},
                 {"platformMessageId", label}}}};
  Json params = {{"sessionId", chat}, {"prompt", Json::array({{{"type", "text"}, {"text", text}}})}, {"_meta", meta}};
  Json step = {{"prompt", params}, {"label", label}};
  if (async) step["async"] = true;
  return step;
}

std::vector<std::string> whats(const std::vector<ChatLine>& lines) {
  std::vector<std::string> names;
  for (const auto& line : lines) names.push_back(line.what);
  return names;
}

std::string reply_text(const ChatLine& line) {
  return line.params["reply"]["payload"]["notification"]["update"]["content"].value("text", "");
}

}  // namespace hm_test
