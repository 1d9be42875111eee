#pragma once

// The terminal environment ("pty-env.json"): the variables of every terminal
// session and the colour themes a session can be started with.

#include "common/record.hpp"
#include "common/resources/catalog.hpp"

#include <string>
#include <string_view>

namespace common::resources {

struct PtyTheme {
  std::string fg;         // default foreground, "rrggbb" without "#"
  std::string bg;         // default background, same form
  std::string COLORFGBG;  // the value of the environment variable of that name
};

struct PtyEnvDef {
  StringMap env;
  KeyedBy<PtyTheme> themes;  // by exact theme name
};

void read_record(const record::Value& v, PtyTheme& out);
void read_record(const record::Value& v, PtyEnvDef& out);

// Reads a terminal environment text; fails with "Failed to parse pty-env.json: <reader error>".
PtyEnvDef parse_pty_env(std::string_view text);

namespace detail {
const PtyEnvDef& pty_env_catalog();
}

inline constexpr Catalog<PtyEnvDef, &detail::pty_env_catalog> kPtyEnv{};

}  // namespace common::resources
