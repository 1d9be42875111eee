#pragma once

// The identifiers of workspaces, threads, multi-agent turns and subagents:
// opaque texts. Fresh ones come from random UUIDs; any text taken from
// outside (log lines, requests, routes) is wrapped unchecked. The logs and
// projections only store, compare and copy them.

#include "common/quote.hpp"
#include "common/record.hpp"

#include <compare>
#include <concepts>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace common::workspace {

// The base of one identifier type `Derived`, which names itself in
// `Derived::kTypeName` and adds its own way of making fresh values.
template <class Derived>
class TextId {
 public:
  TextId() = default;

  // Wraps a copy of any text.
  static Derived from(std::string_view text) {
    Derived id;
    static_cast<TextId&>(id).text_ = std::string(text);
    return id;
  }

  const std::string& text() const noexcept { return text_; }
  std::string to_string() const { return text_; }
  // The diagnostic form: `WorkspaceThreadId("wt_...")`.
  std::string debug() const {
    // Appended in place: the inlined sum of temporaries made g++ 12 warn of a
    // copy out of bounds (-Warray-bounds) in optimised builds.
    std::string out(Derived::kTypeName);
    out += '(';
    out += quoted(text_);
    out += ')';
    return out;
  }

  // Byte order of the texts, a prefix first.
  friend bool operator==(const TextId& a, const TextId& b) noexcept { return a.text_ == b.text_; }
  friend std::strong_ordering operator<=>(const TextId& a, const TextId& b) noexcept { return a.text_ <=> b.text_; }

  // In JSON a plain string, and only a string.
  friend void read_record(const record::Value& v, Derived& out) {
    if (!v.is_string()) v.fail_type("a string");
    static_cast<TextId&>(out).text_ = v.node().string;
  }
  friend Json write_record(const Derived& id) { return id.text(); }

 private:
  std::string text_;
};

template <class T>
concept text_id = std::derived_from<T, TextId<T>>;

}  // namespace common::workspace

template <common::workspace::text_id T>
struct std::hash<T> {
  std::size_t operator()(const T& id) const noexcept { return std::hash<std::string>{}(id.text()); }
};
