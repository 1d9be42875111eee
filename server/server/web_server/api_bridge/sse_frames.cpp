/*
 * Cuts a byte stream into events without copying where it can, and pulls the data out of one
 * event. A piece is first only borrowed; next() hands out views into it until no whole event is
 * left, then the unfinished rest moves into the splitter's own buffer. The caller therefore drains
 * next() after each append().
 */
#include "server/web_server/api_bridge/sse_frames.hpp"

#include <algorithm>

namespace server::web_server::api_bridge {

void SseEventSplitter::append(std::string_view bytes) {
  if (lent_) keep_lent();
  if (start_ == buffer_.size()) {
    std::string().swap(buffer_);
    start_ = scanned_ = 0;
    lent_ = bytes;
    return;
  }
  buffer_.append(bytes);
}

void SseEventSplitter::keep_lent() {
  // Offsets counted from the start of the piece must be rebased with the copy: start_ 10 and
  // scanned_ 14 become 0 and 4.
  buffer_.assign(lent_->substr(start_));
  lent_.reset();
  scanned_ -= start_;
  start_ = 0;
}

std::optional<std::string_view> SseEventSplitter::next() {
  const std::string_view text = this->text();
  if (start_ == text.size()) {
    lent_.reset();
    std::string().swap(buffer_);
    start_ = scanned_ = 0;
    return std::nullopt;
  }
  // Taken events are dropped from the front only now and then, so that a
  // piece holding many events is not moved once per event.
  if (!lent_ && start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    scanned_ -= start_;
    start_ = 0;
    return next();
  }
  std::size_t at = std::max(scanned_, start_);
  while ((at = text.find('\n', at)) != std::string_view::npos) {
    std::size_t end = 0;
    if (at + 1 < text.size() && text[at + 1] == '\n') end = at + 2;
    else if (at + 2 < text.size() && text[at + 1] == '\r' && text[at + 2] == '\n') end = at + 3;
    else if (at + 2 >= text.size()) break;  // the rest of a blank line may still come
    if (end == 0) {
      ++at;
      continue;
    }
    std::string_view event(text.data() + start_, end - start_);
    start_ = scanned_ = end;
    return event;
  }
  // The search resumes here. After "data: x\n" it stays on the line feed at 7, so a following "\n"
  // completes the event at 9.
  scanned_ = at == std::string_view::npos ? text.size() : at;
  if (lent_) keep_lent();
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
  // A single bare "data:" line gives none, but two of them give "\n", which counts as data.
  if (data.empty()) return std::nullopt;
  return data;
}

}  // namespace server::web_server::api_bridge
