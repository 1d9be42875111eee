#include "server/api_types/chat_event.hpp"

#include "common/error.hpp"
#include "hm_ai_api_bridge/json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace server::api_types {

namespace {

// Where the frame writer puts its text: the frame being written, set for
// each frame.
class FrameText final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  std::string* out = nullptr;
  void write_character(char c) override { out->push_back(c); }
  void write_characters(const char* s, std::size_t length) override { out->append(s, length); }
};

// One writer a thread, kept: a writer's own room (its indent text of 512
// bytes and its output's shared handle) was made and freed for every frame
// of a stream.
struct FrameWriter {
  std::shared_ptr<FrameText> text = std::make_shared<FrameText>();
  nlohmann::detail::serializer<Json> writer{text, ' ', Json::error_handler_t::strict};
};

// A string as the library's writer escapes it, for a string of ASCII bytes
// only (the bridge's quoting writes the same escapes); false (nothing
// written) for any other, which the library writes and checks as UTF-8
// itself.
bool write_ascii_string(const std::string& text, std::string& out) {
  std::size_t i = 0;
  for (std::uint64_t word; i + sizeof word <= text.size(); i += sizeof word) {
    std::memcpy(&word, text.data() + i, sizeof word);
    if (word & 0x8080808080808080ULL) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  hm_ai_api_bridge::json::append_quoted(out, text);
  return true;
}

template <class Integer>
void write_integer(Integer value, std::string& out) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// What the library's writer writes for `value` (dump(-1, ' ', false,
// strict)), written here for what a notification is made of nearly always:
// in the library's writer every byte of a text went through its UTF-8
// decoder and one virtual call, which was most of the CPU that writing a
// streamed chunk's frame cost. A float, a text that is not all ASCII (with
// its UTF-8 check and its error) and whatever else is rare are written by
// the library's writer into the same frame.
void write_value(const Json& value, std::string& out, FrameWriter& library) {
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        if (!write_ascii_string(key, out)) library.writer.dump(Json(key), false, false, 0);
        out += ':';
        write_value(member, out, library);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      out += '[';
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        write_value(items[i], out, library);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      if (!write_ascii_string(value.get_ref<const std::string&>(), out)) library.writer.dump(value, false, false, 0);
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      write_integer(value.get<std::int64_t>(), out);
      return;
    case Json::value_t::number_unsigned:
      write_integer(value.get<std::uint64_t>(), out);
      return;
    default:
      library.writer.dump(value, false, false, 0);
  }
}

}  // namespace

common::Result<std::string> acp_notification_frame(const Json& payload) {
  // A stream's frames are alike in size: each is given the room of the last
  // one and a quarter more, so that the text is written once into its place
  // instead of into a string of its own that grows and is then copied.
  // (A long tool output's size is not taken as the next chunk's.)
  constexpr std::size_t kLargestHint = 64 * 1024;
  thread_local std::size_t last_size = 256;
  try {
    constexpr std::string_view kHead = R"({"kind":"acp_notification","payload":)";
    std::string frame;
    frame.reserve(std::max(last_size + last_size / 4, kHead.size() + 2));
    frame = kHead;
    // What dump(-1, ' ', false, strict) writes, into the frame itself. A
    // writer keeps nothing of a dump that failed: its state is the dump's own.
    thread_local FrameWriter writing;
    writing.text->out = &frame;
    write_value(payload, frame, writing);
    frame += '}';
    last_size = std::min(frame.size(), kLargestHint);
    return frame;
  } catch (const std::exception& e) {
    return common::failure(common::Error(e.what()));
  }
}

}  // namespace server::api_types
