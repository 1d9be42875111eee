#pragma once

// Server-sent events as the model APIs stream them: cutting a byte stream
// into the data of its events, and writing encoded events out.

#include "hm_ai_api_bridge/stream.hpp"

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace hm_ai_api_bridge::sse {

// Cuts a stream fed in pieces of any size into events. Lines may end in
// LF, CRLF or CR; "data:" lines of one event are joined with LF; comments
// and other fields are skipped. An event longer than the limit is dropped
// whole, and `dropped()` counts it.
class Cutter {
 public:
  explicit Cutter(size_t max_event_bytes = size_t{16} << 20) : max_(max_event_bytes) {}

  // Calls on_data(std::string_view data) for every complete event that had
  // data, in order.
  template <class F>
  void feed(std::string_view bytes, F&& on_data);
  // The end of the stream: an event not closed by a blank line still counts.
  template <class F>
  void finish(F&& on_data);

  size_t dropped() const { return dropped_; }

 private:
  // `stable`: the text stays where it is until the feed returns.
  template <class F>
  void line(std::string_view text, F& on_data, bool stable);
  template <class F>
  void dispatch(F& on_data);
  // Copies held data into `data_`, before the bytes it points into go.
  void keep() {
    if (!held_) return;
    data_.assign(held_data_);
    held_ = false;
  }

  std::string partial_;  // the unfinished line
  std::string data_;     // the data of the unfinished event
  // The data of an event of one data line, as yet only where the fed bytes
  // hold it: most events are handed on from there without a copy.
  std::string_view held_data_;
  bool held_ = false;
  size_t max_;
  size_t dropped_ = 0;
  bool has_data_ = false;
  bool oversized_ = false;
  bool after_cr_ = false;
};

// "event: <name>" (the given name, else the data's "type" when it is a
// text) and "data: <json>", then a blank line.
void write_event(const stream::WireEvent& event, std::string& out);
// The end marker a chat-completions client waits for.
inline constexpr std::string_view kChatDone = "data: [DONE]\n\n";

// ---- implementation ----

template <class F>
void Cutter::dispatch(F& on_data) {
  if (has_data_ && !oversized_) {
    if (!held_) {
      on_data(std::string_view(data_));
    } else {
      // A callback that throws leaves the event unfinished, as before; what
      // it holds must then outlive the bytes it was fed from.
      try {
        on_data(held_data_);
      } catch (...) {
        keep();
        throw;
      }
    }
  }
  if (oversized_) ++dropped_;
  data_.clear();
  held_ = false;
  has_data_ = false;
  oversized_ = false;
}

template <class F>
void Cutter::line(std::string_view text, F& on_data, bool stable) {
  if (text.empty()) {
    dispatch(on_data);
    return;
  }
  if (!text.starts_with("data")) return;
  std::string_view value = text.substr(4);
  if (!value.empty() && value.front() != ':') return;  // another field name that begins with "data"
  if (!value.empty()) value.remove_prefix(1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (oversized_) return;
  if (has_data_) {
    keep();
    data_ += '\n';
  }
  if (data_.size() + value.size() > max_) {
    oversized_ = true;
    data_.clear();
    return;
  }
  if (!has_data_ && stable) {
    held_data_ = value;
    held_ = true;
  } else {
    data_ += value;
  }
  has_data_ = true;
}

template <class F>
void Cutter::feed(std::string_view bytes, F&& on_data) {
  // The next LF and the next CR are each looked up once and kept until the
  // cut passes them: a stream of LF-ended lines searches for a CR once per
  // read, where string_view::find_first_of costs a call per byte.
  const char* lf = nullptr;
  const char* cr = nullptr;
  while (!bytes.empty()) {
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    if (!lf || lf < bytes.data()) {
      lf = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
      if (!lf) lf = bytes.data() + bytes.size();
    }
    if (!cr || cr < bytes.data()) {
      cr = static_cast<const char*>(std::memchr(bytes.data(), '\r', bytes.size()));
      if (!cr) cr = bytes.data() + bytes.size();
    }
    size_t end = static_cast<size_t>((cr < lf ? cr : lf) - bytes.data());
    if (end == bytes.size()) {
      if (partial_.size() + bytes.size() <= max_) partial_ += bytes;
      else oversized_ = true;
      keep();
      return;
    }
    if (partial_.empty()) {
      line(bytes.substr(0, end), on_data, true);
    } else {
      partial_ += bytes.substr(0, end);
      std::string whole = std::move(partial_);
      partial_.clear();
      line(whole, on_data, false);
    }
    after_cr_ = bytes[end] == '\r';
    bytes.remove_prefix(end + 1);
  }
  keep();
}

template <class F>
void Cutter::finish(F&& on_data) {
  if (!partial_.empty()) {
    std::string whole = std::move(partial_);
    partial_.clear();
    line(whole, on_data, false);
  }
  dispatch(on_data);
}

}  // namespace hm_ai_api_bridge::sse
