#pragma once

// Cutting a provider's event stream, which arrives in pieces of any size,
// into its server-sent events, and reading an event's data.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace server::web_server::api_bridge {

// Larger unfinished events end the stream: outside input stays bounded.
inline constexpr std::size_t kMaxSseEventBytes = std::size_t{16} << 20;

// An event ends at its first blank line, however its lines end ("\n\n",
// "\r\n\r\n", or one of each); a lone carriage return ends nothing.
// Most pieces hold whole events: their bytes are read where they lie, and
// only the start of an event that a piece cuts is kept, so that a stream
// between its events holds nothing of them.
class SseEventSplitter {
 public:
  // The bytes must stay as they are until next() has returned none.
  void append(std::string_view bytes);
  // The next whole event with its blank line; valid until the next call.
  std::optional<std::string_view> next();
  // Bytes waiting for the end of their event.
  std::size_t pending() const { return text().size() - start_; }

 private:
  std::string_view text() const { return lent_ ? *lent_ : std::string_view(buffer_); }
  // What is left of the appended bytes, into `buffer_`.
  void keep_lent();

  std::string buffer_;
  std::optional<std::string_view> lent_;  // appended while nothing waited
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // no event ends before this
};

// The event's "data:" values (leading blanks off), joined with line feeds;
// none when there are none or they are empty.
std::optional<std::string> sse_data(std::string_view event);

}  // namespace server::web_server::api_bridge
