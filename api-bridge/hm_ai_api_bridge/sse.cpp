#include "hm_ai_api_bridge/sse.hpp"

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/json/read.hpp"

#include <cstring>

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

// The "type" text of an object, wherever the member stands (the last one,
// as a parsed value keeps a key given twice); empty when it is no text. The
// members are walked without building them: a chat chunk, which has no
// "type", is not copied into a value to find that out.
std::string type_member(std::string_view data) {
  std::string type;
  json::read::any_document(data, [&](json::read::od::value root) {
    if (root.type() != json::read::od::json_type::object) {
      json::read::raw(root);
      return;
    }
    for (auto field : root.get_object()) {
      if (std::string_view(field.unescaped_key()) != "type") continue;
      json::read::od::value v = field.value();
      if (v.type() == json::read::od::json_type::string) type = std::string_view(v.get_string());
      else type.clear();
    }
  });
  return type;
}

// Whether an object's text can hold a "type" member at all: a key spelled
// "type" is written either as those four letters in quotation marks or with
// a \u escape (no other escape gives a letter). A chat or Gemini chunk,
// which has neither, is not parsed to find that out.
// The texts are looked up by their rarest letter with memchr, a vector scan
// (string_view::find stops at every quotation mark to compare what follows,
// and a chat chunk holds dozens of them; memmem costs more than the rest
// of writing the event).
bool may_name_type(std::string_view data) {
  const char* begin = data.data();
  const char* end = begin + data.size();
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, 'y', static_cast<size_t>(end - p)))); ++p)
    if (p - begin >= 2 && end - p >= 4 && std::memcmp(p - 2, "\"type\"", 6) == 0) return true;
  for (const char* p = begin; (p = static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)))); ++p)
    if (end - p >= 2 && p[1] == 'u') return true;
  return false;
}

}  // namespace

void write_event(const stream::WireEvent& event, std::string& out) {
  std::string_view name = event.event ? std::string_view(*event.event) : leading_type(event.data.text);
  std::string parsed;
  if (!event.event && name.empty() && event.data.text.starts_with('{') && may_name_type(event.data.text)) {
    // Passed-through events of other writers: their "type" may stand anywhere.
    parsed = type_member(event.data.text);
    if (parsed.find_first_of("\r\n") != std::string::npos) parsed.clear();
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
