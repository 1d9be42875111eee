#pragma once

// The request target, normalised once before anything routes or guards on it,
// so that no spelling of a path reaches a handler past a guard that saw
// another: "/hm//api/./x", "/hm/api/%78" and "/hm/api/y/../x" are all "/hm/api/x".

#include <optional>
#include <string>
#include <string_view>

namespace server::http::target {

struct Target {
  std::string path;                  // normalised
  std::optional<std::string> query;  // as sent, without the "?"
};

// Only the origin form ("/path?query") is served. The path is normalised as
// the URI standard's syntax-based normalisation does, plus collapsed slashes:
// escapes of unreserved characters are decoded and the others written with
// upper-case digits, "." and ".." segments are resolved (never above the
// root) and runs of "/" become one. Nothing for any other form, a fragment, a
// malformed escape, or a byte a target cannot hold.
std::optional<Target> normalise(std::string_view target);

// The path and the query with the value of every "token" parameter replaced
// by "***": the only form of a target that goes to a log.
std::string redacted(std::string_view path, const std::optional<std::string>& query);

}  // namespace server::http::target
