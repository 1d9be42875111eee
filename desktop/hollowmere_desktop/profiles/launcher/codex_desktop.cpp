#include "hollowmere_desktop/profiles/launcher/codex_desktop.hpp"

#include "common/auth/token.hpp"
#include "common/config.hpp"
#include "common/error.hpp"
#include "common/profiles/bridge_url.hpp"
#include "common/profiles/runtime.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"
#include "hollowmere_desktop/profiles/launcher/app_files.hpp"
#include "hollowmere_desktop/profiles/launcher/codex.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

namespace hollowmere_desktop::profiles::launcher::codex_desktop {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr std::array<std::string_view, 6> kManagedRootKeys{"model",
                                                           "model_provider",
                                                           "model_catalog_json",
                                                           "model_context_window",
                                                           "model_reasoning_effort",
                                                           "disable_response_storage"};
constexpr std::array<std::string_view, 3> kKinds{"RESTORE", "ACTIVE", "PROVIDER"};

constexpr app_files::WriteMessages kMessages{"config.toml", "create Codex config dir {}", "write Codex config temp {}",
                                             "replace Codex config {}", "chmod Codex config {}"};

std::string_view start_trimmed(std::string_view line) {
  const auto first = line.find_first_not_of(" \t\r\n\f\v");
  return first == std::string_view::npos ? std::string_view() : line.substr(first);
}

std::string_view trimmed(std::string_view text) { return common::unicode::trim(text); }

bool has_managed_root_key(std::string_view line) {
  const auto key = root_key_for_line(start_trimmed(line));
  return key && std::find(kManagedRootKeys.begin(), kManagedRootKeys.end(), *key) != kManagedRootKeys.end();
}

bool is_header(std::string_view line) { return start_trimmed(line).starts_with("["); }

// Each line keeps its own end ("\n", "\r\n", or none for a last line without
// one), so that the user's lines go back into the file byte for byte: a
// Windows-edited file keeps its carriage returns and a file without a final
// line feed gets none.
Lines split_lines(std::string_view text) {
  Lines out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    out.emplace_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return out;
}

std::string join_lines(const Lines& lines) {
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

bool ends_line(std::string_view line) { return line.ends_with('\n'); }

void drop_line_end(std::string& line) {
  if (line.ends_with('\n')) line.pop_back();
  if (line.ends_with('\r')) line.pop_back();
}

// What the overlay's own lines end with: the file's first line end, so a
// CRLF file stays CRLF throughout.
std::string line_end_of(const Lines& lines) {
  for (const auto& line : lines)
    if (ends_line(line)) return line.ends_with("\r\n") ? "\r\n" : "\n";
  return "\n";
}

std::string begin_marker(std::string_view kind, std::string_view run_id, std::string_view profile_id) {
  return fmt::format("# {} BEGIN {} run={} profile={}", kMarker, kind, run_id, profile_id);
}

std::string end_marker(std::string_view kind) { return fmt::format("# {} END {}", kMarker, kind); }

bool is_marker_like(std::string_view trimmed_line, std::string_view word) {
  return trimmed_line.size() > 1 && trimmed_line.starts_with("# ") &&
         trimmed_line.find(kMarker) != std::string_view::npos && trimmed_line.find(word) != std::string_view::npos;
}

std::optional<std::string_view> begin_kind(std::string_view line) {
  const auto t = trimmed(line);
  if (!is_marker_like(t, " BEGIN ")) return std::nullopt;
  for (const auto kind : kKinds)
    if (t.find(" BEGIN " + std::string(kind)) != std::string_view::npos) return kind;
  return std::nullopt;
}

bool is_stray_end_marker(std::string_view line) {
  const auto t = trimmed(line);
  if (!is_marker_like(t, " END ")) return false;
  return std::any_of(kKinds.begin(), kKinds.end(),
                     [&](auto kind) { return t.find(" END " + std::string(kind)) != std::string_view::npos; });
}

bool is_hollowmere_provider(std::string_view name) { return name.size() >= 11 && name.starts_with("hollowmere_"); }

bool is_hollowmere_provider_header(std::string_view start_trimmed_line) {
  if (start_trimmed_line.starts_with("[[")) return false;
  const auto close = start_trimmed_line.find(']');
  if (close == std::string_view::npos) return false;
  const auto inner = trimmed(start_trimmed_line.substr(1, close - 1));
  constexpr std::string_view kPrefix = "model_providers.";
  if (inner.size() <= 15 || !inner.starts_with(kPrefix)) return false;
  std::string_view rest = trimmed(inner.substr(kPrefix.size()));
  while (!rest.empty() && rest.front() == '"') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '"') rest.remove_suffix(1);
  while (!rest.empty() && rest.front() == '\'') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\'') rest.remove_suffix(1);
  return is_hollowmere_provider(rest);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::uint16_t service_port() {
  const auto auth = common::auth::token::read_token_file();
  return auth && auth->port != 0 ? auth->port : common::profiles::bridge_url::kDefaultPort;
}

struct Override {
  std::string key;
  std::string value;
};

std::vector<Override> overrides_of(const std::vector<std::string>& args) {
  std::vector<Override> out;
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] != "-c") continue;
    const std::string& pair = args[++i];
    const auto eq = pair.find('=');
    if (eq == std::string::npos) continue;
    const auto key = trimmed(std::string_view(pair).substr(0, eq));
    const auto value = trimmed(std::string_view(pair).substr(eq + 1));
    if (!key.empty() && !value.empty()) out.push_back(Override{std::string(key), std::string(value)});
  }
  return out;
}

std::optional<std::string> read_config(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = app_files::read_bytes(path);
  } catch (...) {
    throw common::Error("read Codex config " + common::quoted(path), std::current_exception());
  }
  if (text && !common::unicode::is_valid_utf8(*text)) throw common::Error("read Codex config " + common::quoted(path));
  return text;
}

}  // namespace

fs::path codex_config_path() { return common::config::home_dir() / ".codex" / "config.toml"; }

std::string provider_id_for(std::string_view profile_id) {
  std::string id = profile_id.empty() ? std::string("profile") : std::string(profile_id);
  for (char& c : id) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return "hollowmere_" + id;
}

std::optional<std::string> parse_toml_string(std::string_view text) {
  try {
    const toml::table table = toml::parse("value = " + std::string(text));
    if (const auto value = table["value"].value<std::string>()) return *value;
  } catch (const toml::parse_error&) {
    // Not a value Codex would read as a string either.
  }
  return std::nullopt;
}

std::optional<std::string> root_key_for_line(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = trimmed(line.substr(0, eq));
  if (key.empty() || key.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(key);
}

std::string remove_unmarked_hollowmere_overlay(std::string_view text) {
  const Lines lines = split_lines(text);
  bool present = false;
  for (const auto& line : lines) {
    if (is_header(line)) break;
    const auto st = start_trimmed(line);
    if (root_key_for_line(st) != std::optional<std::string>("model_provider")) continue;
    const auto name = parse_toml_string(trimmed(st.substr(st.find('=') + 1)));
    present = name && is_hollowmere_provider(*name);
    break;
  }
  Lines kept;
  bool in_root = true;
  bool skipping = false;
  for (const auto& line : lines) {
    const auto st = start_trimmed(line);
    if (st.starts_with("[")) {
      in_root = false;
      skipping = is_hollowmere_provider_header(st);
      if (!skipping) kept.push_back(line);
      continue;
    }
    if (skipping) continue;
    if (in_root && present && has_managed_root_key(line)) continue;
    kept.push_back(line);
  }
  return join_lines(kept);
}

std::string cleanup_hollowmere_blocks(std::string_view text) {
  const Lines lines = split_lines(text);
  Lines kept;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto kind = begin_kind(lines[i]);
    if (!kind) {
      if (!is_stray_end_marker(lines[i])) kept.push_back(lines[i]);
      continue;
    }
    const std::string end = end_marker(*kind);
    std::size_t close = i + 1;
    while (close < lines.size() && trimmed(lines[close]) != end) ++close;
    if (close == lines.size()) continue;  // the begin marker alone goes
    const Lines inside(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                       lines.begin() + static_cast<std::ptrdiff_t>(close));
    if (*kind == "RESTORE") {
      for (std::string_view line : inside) {
        if (line.starts_with("# ")) {
          line.remove_prefix(2);
        } else if (line.starts_with("#")) {
          line.remove_prefix(1);
        }
        kept.emplace_back(line);
      }
    } else if (*kind == "ACTIVE") {
      for (const auto& line : inside)
        if (!has_managed_root_key(line) && !start_trimmed(line).empty()) kept.push_back(line);
    } else {
      for (const auto& line : split_lines(remove_unmarked_hollowmere_overlay(join_lines(inside))))
        if (!trimmed(line).empty()) kept.push_back(line);
    }
    // A block that ends the file without a line end was written after a
    // last line that had none: the line end the apply gave it goes again.
    if (close + 1 == lines.size() && !ends_line(lines[close]) && !kept.empty()) drop_line_end(kept.back());
    // The empty line after an ACTIVE or PROVIDER block is the separator the
    // apply wrote, so a restore gives back the user's file as it was, not
    // with the overlay's gaps in it.
    if (*kind != "RESTORE" && close + 1 < lines.size() && trimmed(lines[close + 1]).empty()) ++close;
    i = close;
  }
  return remove_unmarked_hollowmere_overlay(join_lines(kept));
}

std::string rewrite_local_mcp_addresses(std::string_view line, std::uint16_t port) {
  // Only the service's own port: another program's MCP server on loopback
  // keeps its address.
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    std::size_t prefix_len = 0;
    for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:"})
      if (line.substr(at).starts_with(prefix)) prefix_len = prefix.size();
    if (prefix_len == 0) {
      out += line[at++];
      continue;
    }
    std::size_t digits_end = at + prefix_len;
    while (digits_end < line.size() && is_digit(line[digits_end])) ++digits_end;
    const std::string_view digits = line.substr(at + prefix_len, digits_end - at - prefix_len);
    const std::string_view after = line.substr(digits_end);
    const bool mcp = !digits.empty() && after.starts_with("/mcp") &&
                     (after.size() == 4 || std::string_view("\t\n\f\r \"'?").find(after[4]) != std::string_view::npos);
    if (mcp && digits == std::to_string(port)) {
      out += line.substr(at, digits_end - at);
      out += "/hm/mcp";
      at = digits_end + 4;
    } else {
      out += line.substr(at, digits_end - at);
      at = digits_end;
    }
  }
  return out;
}

std::string overlay_text(std::string_view current, const common::profiles::schema::ProfileDef& profile,
                         std::string_view run_id, const std::vector<std::string>& rendered_args,
                         const common::profiles::render::EnvList& env, std::uint16_t port) {
  const auto overrides = overrides_of(rendered_args);
  const std::string provider = provider_id_for(profile.id);
  std::string upstream = profile.provider;
  for (const auto& o : overrides) {
    if (o.key != "model_provider") continue;
    if (auto name = parse_toml_string(o.value)) upstream = *name;
    break;
  }
  std::vector<Override> root;
  bool has_provider_line = false;
  for (const auto& o : overrides) {
    if (std::find(kManagedRootKeys.begin(), kManagedRootKeys.end(), o.key) == kManagedRootKeys.end()) continue;
    if (o.key == "model_provider") {
      root.push_back(Override{o.key, codex::toml_string(provider)});
      has_provider_line = true;
    } else {
      root.push_back(o);
    }
  }
  if (!has_provider_line) root.push_back(Override{"model_provider", codex::toml_string(provider)});
  const std::string entry_prefix = "model_providers." + upstream + ".";
  std::map<std::string, std::string> entries;
  for (const auto& o : overrides)
    if (o.key.starts_with(entry_prefix)) entries[o.key.substr(entry_prefix.size())] = o.value;

  std::optional<std::string> token;
  if (const auto env_key = entries.find("env_key"); env_key != entries.end())
    if (const auto name = parse_toml_string(env_key->second))
      for (const auto& [variable, value] : env)
        if (variable == *name && !value.empty()) {
          token = value;
          break;
        }
  if (!token && env.size() == 1) token = env.front().second;
  // Codex refuses a provider table without a name.
  if (!entries.contains("name")) entries["name"] = codex::toml_string(profile.label.empty() ? provider : profile.label);
  if (token) {
    entries.erase("env_key");
    entries.erase("requires_openai_auth");
    entries["experimental_bearer_token"] = codex::toml_string(*token);
  }

  Lines updated;
  for (const auto& line : split_lines(cleanup_hollowmere_blocks(current)))
    updated.push_back(rewrite_local_mcp_addresses(line, port));
  const std::string eol = line_end_of(updated);
  const bool unterminated = !updated.empty() && !ends_line(updated.back());

  // The overlay goes around the user's lines without moving one: the ACTIVE
  // block at the top, each managed root line commented out where it stands,
  // the provider table just before the first table (the end of the root
  // section). A restore then takes out exactly what was put in.
  Lines out{begin_marker("ACTIVE", run_id, profile.id) + eol};
  for (const auto& o : root) out.push_back(o.key + " = " + o.value + eol);
  out.push_back(end_marker("ACTIVE") + eol);
  out.push_back(eol);
  Lines provider_block;
  if (!entries.empty()) {
    provider_block.push_back(begin_marker("PROVIDER", run_id, profile.id) + eol);
    provider_block.push_back("[model_providers." + provider + "]" + eol);
    for (const auto& [key, value] : entries) provider_block.push_back(key + " = " + value + eol);
    provider_block.push_back(end_marker("PROVIDER") + eol);
  }
  bool in_root = true;
  for (const auto& line : updated) {
    if (in_root && is_header(line)) {
      in_root = false;
      if (!provider_block.empty()) {
        out.insert(out.end(), provider_block.begin(), provider_block.end());
        out.push_back(eol);
      }
    }
    if (in_root && has_managed_root_key(line)) {
      out.push_back(begin_marker("RESTORE", run_id, profile.id) + eol);
      out.push_back("# " + line + (ends_line(line) ? "" : eol));
      out.push_back(end_marker("RESTORE") + eol);
      continue;
    }
    out.push_back(line);
  }
  if (in_root && !provider_block.empty()) {
    // A file of root lines alone: the table comes last, and when the file's
    // last line had no line end, the table's last line has none either.
    if (unterminated && !ends_line(out.back())) out.back() += eol;
    if (unterminated) drop_line_end(provider_block.back());
    out.insert(out.end(), provider_block.begin(), provider_block.end());
  }
  return join_lines(out);
}

void apply_profile_overlay(const common::profiles::schema::ProfileDef& profile, std::string_view run_id,
                           common::profiles::render::RenderedProfile rendered) {
  const std::vector<std::string> args = rendered.args;
  common::profiles::render::EnvList env;
  try {
    env = common::profiles::runtime::materialize_env(profile.id, std::move(rendered));
  } catch (...) {
    throw common::Error(fmt::format("materialize Codex Desktop profile '{}'", profile.id), std::current_exception());
  }
  const fs::path path = codex_config_path();
  const std::string current = read_config(path).value_or("");
  const std::string text = overlay_text(current, profile, run_id, args, env, service_port());
  app_files::write_text_if_changed(path, text, kMessages, current);
}

void cleanup_profile_overlay() {
  const fs::path path = codex_config_path();
  const auto current = read_config(path);
  if (!current) return;
  app_files::write_text_if_changed(path, cleanup_hollowmere_blocks(*current), kMessages, *current);
}

}  // namespace hollowmere_desktop::profiles::launcher::codex_desktop
