#include "server/web_server/api_bridge/sse_frames.hpp"

#include <algorithm>

namespace server::web_server::api_bridge {

std::optional<std::string_view> SseEventSplitter::next() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = scanned_ = 0;
    return std::nullopt;
  }
  // Taken events are dropped from the front only now and then, so that a
  // piece holding many events is not moved once per event.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
  }
  std::size_t at = std::max(scanned_, start_);
  while ((at = buffer_.find('\n', at)) != std::string::npos) {
    std::size_t end = 0;
    if (at + 1 < buffer_.size() && buffer_[at + 1] == '\n') end = at + 2;
    else if (at + 2 < buffer_.size() && buffer_[at + 1] == '\r' && buffer_[at + 2] == '\n') end = at + 3;
    else if (at + 2 >= buffer_.size()) break;  // the rest of a blank line may still come
    if (end == 0) {
      ++at;
      continue;
    }
    std::string_view event(buffer_.data() + start_, end - start_);
    start_ = scanned_ = end;
    return event;
  }
  scanned_ = at == std::string::npos ? buffer_.size() : at;
  return std::nullopt;
}

std::optional<std::string> sse_data(std::string_view event) {
  std::string data;
  bool any = false;
  while (!event.empty()) {
    const auto end = event.find('\n');
    std::string_view line = event.substr(0, end);
    event = end == std::string_view::npos ? std::string_view() : event.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (any) data += '\n';
    data += line;
    any = true;
  }
  if (data.empty()) return std::nullopt;
  return data;
}

}  // namespace server::web_server::api_bridge
