#include "common/agent/folder_trust.hpp"

#include "common/agent/mcp.hpp"
#include "common/agent/skills.hpp"
#include "common/json.hpp"
#include "common/json_outside.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"

#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>

namespace common::agent {

namespace fs = std::filesystem;

namespace {

using Environment = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> lookup(const Environment& environment, std::string_view name) {
  std::optional<std::string> found;
  for (const auto& [key, value] : environment)
    if (key == name) found = value;
  if (found && found->empty()) return std::nullopt;
  return found;
}

// What a file holds; nullopt when it is not there; throws when it is there
// but does not read.
std::optional<std::string> file_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (ec) throw std::system_error(ec);
    return std::nullopt;
  }
  // The CLI's settings are a few lines; a far larger file is none of its.
  constexpr std::uintmax_t kLimit = 1 << 20;
  if (fs::file_size(path, ec) > kLimit && !ec) throw std::runtime_error("is larger than 1 MiB");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot be opened");
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

// The text with its // and /* */ comments blanked, as the CLI strips them
// before it reads the JSON; texts in quotes are kept as they are.
std::string without_comments(std::string text) {
  bool quoted_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (quoted_text) {
      if (text[i] == '\\') ++i;
      else if (text[i] == '"') quoted_text = false;
    } else if (text[i] == '"') {
      quoted_text = true;
    } else if (text.compare(i, 2, "//") == 0) {
      for (; i < text.size() && text[i] != '\n'; ++i) text[i] = ' ';
    } else if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      const std::size_t stop = end == std::string::npos ? text.size() : end + 2;
      for (; i < stop; ++i)
        if (text[i] != '\n') text[i] = ' ';
      --i;
    }
  }
  return text;
}

// One of the CLI's JSON files (another program's, so read with the bounded reader).
std::optional<Json> json_file(const fs::path& path) {
  auto text = file_text(path);
  if (!text) return std::nullopt;
  auto parsed = json_outside::try_parse(without_comments(std::move(*text)));
  if (!parsed) throw std::runtime_error("is not JSON");
  return parsed;
}

// security.folderTrust.enabled of one settings file, when it says.
std::optional<bool> folder_trust_setting(const fs::path& path) {
  auto settings = json_file(path);
  if (!settings || !settings->is_object()) return std::nullopt;
  const Json::json_pointer pointer("/security/folderTrust/enabled");
  if (!settings->contains(pointer) || !(*settings)[pointer].is_boolean()) return std::nullopt;
  return (*settings)[pointer].get<bool>();
}

fs::path real(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path.lexically_normal() : out;
}

bool contains(const fs::path& parent, const fs::path& child) {
  auto p = parent.begin();
  auto c = child.begin();
  for (; p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator
    if (c == child.end() || *p != *c) return false;
  }
  return true;
}

enum class Rule { none, trusted, refused };

// The longest rule of the trusted-folders file that covers `cwd`, as the CLI
// matches them (TRUST_PARENT covers its folder's parent).
Rule trust_rule(const Json& rules, const fs::path& cwd) {
  if (!rules.is_object()) throw std::runtime_error("is not a JSON object");
  const fs::path folder = real(cwd);
  std::size_t longest = 0;
  Rule found = Rule::none;
  for (const auto& [rule_path, level] : rules.items()) {
    if (!level.is_string()) throw std::runtime_error("holds a trust level that is not a text");
    const std::string text = level.get<std::string>();
    if (text != "TRUST_FOLDER" && text != "TRUST_PARENT" && text != "DO_NOT_TRUST")
      throw std::runtime_error("holds an unknown trust level");
    const fs::path effective = text == "TRUST_PARENT" ? fs::path(rule_path).parent_path() : fs::path(rule_path);
    if (!contains(real(effective), folder)) continue;
    if (found != Rule::none && rule_path.size() <= longest) continue;
    longest = rule_path.size();
    found = text == "DO_NOT_TRUST" ? Rule::refused : Rule::trusted;
  }
  return found;
}

// Whether the CLI would take `cwd` as neither trusted nor refused.
bool undecided(const fs::path& cwd, const Environment& environment) {
  if (lookup(environment, "GEMINI_RESTRICTED_MODE") || lookup(environment, "GEMINI_CLI_TRUST_WORKSPACE")) return false;
  auto home = lookup(environment, "GEMINI_CLI_HOME");
  if (!home) home = lookup(environment, "HOME");
  if (!home) return false;
  const fs::path gemini_dir = fs::path(*home) / ".gemini";
  const fs::path system_settings =
      lookup(environment, "GEMINI_CLI_SYSTEM_SETTINGS_PATH").value_or("/etc/gemini-cli/settings.json");
  const fs::path system_defaults = lookup(environment, "GEMINI_CLI_SYSTEM_DEFAULTS_PATH")
                                       .value_or((system_settings.parent_path() / "system-defaults.json").string());
  // Later files win, as the CLI merges them.
  bool enabled = true;
  for (const fs::path& file : {system_defaults, gemini_dir / "settings.json", system_settings})
    if (auto said = folder_trust_setting(file)) enabled = *said;
  if (!enabled) return false;
  const fs::path folders =
      lookup(environment, "GEMINI_CLI_TRUSTED_FOLDERS_PATH").value_or((gemini_dir / "trustedFolders.json").string());
  auto rules = json_file(folders);
  return !rules || trust_rule(*rules, cwd) == Rule::none;
}

// What the CLI's trust would open in `cwd` beyond MCP servers (which the
// allow-list holds back), named for the log; nothing when the folder's own
// Gemini CLI configuration is at most the MCP entry the system writes. The
// trusted CLI also reads every variable of a `.env` in the folder or above
// it (the user's home folder excepted, which the user's own runs read too).
std::optional<std::string> what_trust_would_open(const fs::path& cwd, const std::optional<std::string>& home) {
  std::error_code ec;
  const fs::path folder = real(cwd);
  const fs::path gemini = folder / ".gemini";
  // The folders of the skills the system itself writes (one for each).
  std::set<fs::path> own_skills;
  for (const fs::path& file : skills::system_skill_files(folder)) own_skills.insert(file.parent_path());
  if (fs::is_directory(gemini, ec)) {
    for (const auto& entry : fs::directory_iterator(gemini, ec)) {
      const std::string name = entry.path().filename().string();
      if (name == "skills") {
        for (const auto& skill : fs::directory_iterator(entry.path(), ec)) {
          if (!own_skills.contains(skill.path()))
            return (fs::path(".gemini/skills") / skill.path().filename()).string();
        }
        continue;
      }
      if (name != "settings.json") return (fs::path(".gemini") / name).string();
      auto settings = json_file(entry.path());
      if (!settings || !settings->is_object()) return ".gemini/settings.json";
      for (const auto& [key, value] : settings->items())
        if (key != "mcpServers") return ".gemini/settings.json: " + key;
    }
    if (ec) throw std::system_error(ec);
  }
  const std::optional<fs::path> home_folder = home ? std::optional(real(*home)) : std::nullopt;
  for (fs::path dir = folder;; dir = dir.parent_path()) {
    if (dir != home_folder && (fs::exists(dir / ".env", ec) || fs::exists(dir / ".gemini" / ".env", ec)))
      return (dir / ".env").string();
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

SessionTrust session_trust(std::string_view agent_id, const fs::path& cwd, const Environment& environment) {
  SessionTrust out;
  if (agent_id != "gemini") return out;
  try {
    if (!undecided(cwd, environment)) return out;
    auto home = lookup(environment, "GEMINI_CLI_HOME");
    if (!home) home = lookup(environment, "HOME");
    if (auto opened = what_trust_would_open(cwd, home)) {
      logging::get("common::agent")
          ->info(
              "[gemini-agent] no agent tools in {}: Gemini CLI does not trust it, and trusting it for the session "
              "would also take the folder's own {}",
              quoted(cwd), *opened);
      return out;
    }
  } catch (const std::exception& e) {
    logging::get("common::agent")
        ->warn("[gemini-agent] leaving the folder trust of {} to Gemini CLI: {}", quoted(cwd), e.what());
    return out;
  }
  out.env.emplace_back("GEMINI_CLI_TRUST_WORKSPACE", "true");
  out.args = {"--allowed-mcp-server-names", std::string(mcp::kServerName)};
  return out;
}

}  // namespace common::agent
