/*
 * Builds route keys, converts them to and from JSON, and gives them a display text, a listing
 * order and a hash; it also tests the file keys of attachments. The factories drop redundant
 * actors and blank topics so that such keys compare equal, while read_record fills the fields
 * without going through them.
 */
#include "common/routing.hpp"

#include "common/unicode.hpp"

#include <utility>

namespace common::routing {

RouteKey RouteKey::make(std::string channel_kind, std::string chat_id) {
  // Copied first, because the return moves channel_kind away.
  std::string instance = channel_kind;
  return RouteKey{std::move(channel_kind), std::move(instance), std::move(chat_id), std::nullopt, std::nullopt};
}

RouteKey RouteKey::with_actor(std::string channel_kind, std::string channel_instance_id, std::string chat_id,
                              std::string actor_id, std::optional<std::string> topic_id) {
  std::optional<std::string> actor;
  // For instance "i", actor "i" and topic " " the key has neither actor nor topic; a topic " t "
  // keeps its spaces.
  if (actor_id != channel_instance_id) actor = std::move(actor_id);
  if (topic_id && unicode::trim(*topic_id).empty()) topic_id.reset();
  return RouteKey{std::move(channel_kind), std::move(channel_instance_id), std::move(chat_id), std::move(actor),
                  std::move(topic_id)};
}

std::string RouteKey::display_key() const { return channel_kind + ":" + chat_id; }

void read_record(const record::Value& v, RouteKey& out) {
  record::Fields("RouteKey")
      .no_array_form()
      .req("channel_kind", out.channel_kind)
      .req("channel_instance_id", out.channel_instance_id)
      .req("chat_id", out.chat_id)
      .opt("actor_id", out.actor_id)
      .opt("topic_id", out.topic_id)
      .read(v);
}

Json write_record(const RouteKey& key) {
  return record::ObjectWriter()
      .put("channel_kind", key.channel_kind)
      .put("channel_instance_id", key.channel_instance_id)
      .put("chat_id", key.chat_id)
      .sparse("actor_id", key.actor_id)
      .sparse("topic_id", key.topic_id)
      .done();
}

// Keys that differ only in instance, actor or topic tie here, so an ordered map using this would
// merge them.
bool display_order_less(const RouteKey& a, const RouteKey& b) { return a.display_key() < b.display_key(); }

bool is_external_attachment_uri(std::string_view text) {
  return text.starts_with("file://") || text.starts_with("http://") || text.starts_with("https://");
}

bool is_safe_attachment_file_key(std::string_view text) {
  // Tested first, because a URI's slashes would fail the plain-name test below.
  if (is_external_attachment_uri(text)) return true;
  return !text.empty() && text != "." && text != ".." && text.find_first_of("/\\") == std::string_view::npos;
}

}  // namespace common::routing

std::size_t std::hash<common::routing::RouteKey>::operator()(const common::routing::RouteKey& key) const noexcept {
  std::size_t seed = 0;
  // Each step depends on the seed so far, so the order of the fields matters to the hash.
  auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  std::hash<std::string> text;
  mix(text(key.channel_kind));
  mix(text(key.channel_instance_id));
  mix(text(key.chat_id));
  // The presence of an optional part is hashed too: absent and empty differ.
  for (const auto* part : {&key.actor_id, &key.topic_id}) {
    // An absent part mixes in 0 and nothing more; an empty one mixes in 1 and then the hash of "".
    mix(part->has_value());
    if (*part) mix(text(**part));
  }
  return seed;
}
