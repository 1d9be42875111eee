#pragma once

// The address of one conversation (a route), the file references that come
// with inbound messages and the wait on a cancellation signal.

#include "common/record.hpp"
#include "common/sync.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace common::routing {

// The browser chat's and the terminal dashboard's channel kinds (and
// instances): built in, so no plug-in may take their names.
inline constexpr std::string_view kWebChannel = "web";
inline constexpr std::string_view kTuiChannel = "tui";

// Equal, hashed, ordered for display and written as JSON over all five parts,
// in this order. An absent actor or topic equals only an absent one.
struct RouteKey {
  std::string channel_kind;
  std::string channel_instance_id;
  std::string chat_id;
  std::optional<std::string> actor_id;
  std::optional<std::string> topic_id;

  // The instance is the kind; no actor, no topic. Nothing is trimmed.
  static RouteKey make(std::string channel_kind, std::string chat_id);
  // An actor equal to the instance id is none; a topic that is blank is none
  // (a topic is never trimmed otherwise).
  static RouteKey with_actor(std::string channel_kind, std::string channel_instance_id, std::string chat_id,
                             std::string actor_id, std::optional<std::string> topic_id);

  // "{channel_kind}:{chat_id}", unescaped; different keys may share it.
  std::string display_key() const;
  std::string to_string() const { return display_key(); }

  bool operator==(const RouteKey&) const = default;
};

void read_record(const record::Value& v, RouteKey& out);
Json write_record(const RouteKey& key);

// Byte order of the display keys, for listings; equal texts compare equal,
// so a stable sort keeps their previous order.
bool display_order_less(const RouteKey& a, const RouteKey& b);

// One file that came with an inbound message.
struct Attachment {
  std::string message_id;
  // An external URI or the name of a file in the upload cache.
  std::string file_key;
  std::string file_name;
  std::string mime_type;
  std::optional<std::uint64_t> size;

  bool operator==(const Attachment&) const = default;
};

// Begins with "file://", "http://" or "https://" (exact bytes, case matters).
bool is_external_attachment_uri(std::string_view text);
// An external URI, or a plain file name: not empty, not "." or "..", no "/"
// and no "\".
bool is_safe_attachment_file_key(std::string_view text);

}  // namespace common::routing

template <>
struct std::hash<common::routing::RouteKey> {
  std::size_t operator()(const common::routing::RouteKey& key) const noexcept;
};
