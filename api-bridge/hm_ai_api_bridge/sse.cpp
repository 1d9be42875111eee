#include "hm_ai_api_bridge/sse.hpp"

#include "hm_ai_api_bridge/json.hpp"

namespace hm_ai_api_bridge::sse {

namespace {

// The "type" text of an object's first member, read from our own compact
// text without parsing it: the encoders write "type" first.
std::string_view leading_type(std::string_view data) {
  constexpr std::string_view head = "{\"type\":\"";
  if (!data.starts_with(head)) return {};
  size_t end = data.find('"', head.size());
  if (end == std::string_view::npos) return {};
  std::string_view type = data.substr(head.size(), end - head.size());
  if (type.find('\\') != std::string_view::npos) return {};
  return type;
}

}  // namespace

void write_event(const stream::WireEvent& event, std::string& out) {
  std::string_view name = event.event ? std::string_view(*event.event) : leading_type(event.data.text);
  std::string parsed;
  if (!event.event && name.empty() && event.data.text.starts_with('{')) {
    // Passed-through events of other writers: their "type" may stand anywhere.
    json::Value v = json::Value::from(event.data);
    if (const json::Value* t = v.find("type");
        t && t->as_string() && t->as_string()->find_first_of("\r\n") == std::string::npos)
      parsed = *t->as_string();
    name = parsed;
  }
  if (!name.empty()) {
    out += "event: ";
    out += name;
    out += '\n';
  }
  out += "data: ";
  out += event.data.text;
  out += "\n\n";
}

}  // namespace hm_ai_api_bridge::sse
