/*
 * Reads terminal environment text into a PtyEnvDef, parsing the built-in text once on first use
 * and any other text on request.
 */
#include "common/resources/pty_env.hpp"

#include "common/resources/pty_env_json.hpp"

namespace common::resources {

void read_record(const record::Value& v, PtyTheme& out) {
  record::Fields("PtyTheme").req("fg", out.fg).req("bg", out.bg).req("COLORFGBG", out.COLORFGBG).read(v);
}

void read_record(const record::Value& v, PtyEnvDef& out) {
  record::Fields("PtyEnvDef").req("env", out.env).req("themes", out.themes).read(v);
}

PtyEnvDef parse_pty_env(std::string_view text) { return detail::parse_catalog<PtyEnvDef>(text, "pty-env.json"); }

const PtyEnvDef& detail::pty_env_catalog() {
  // A function-local static, so racing first calls still share one parse.
  static const Built<PtyEnvDef> built([] { return parse_pty_env(pty_env_json()); });
  return built.get();
}

}  // namespace common::resources
