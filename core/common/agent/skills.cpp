/*
 * Places the system's skill texts in the layout an agent expects, and finds or deletes them there
 * again. The agent's catalog entry supplies a folder and perhaps a file name; skill_base and
 * skill_file turn these into a path, so writing, listing and uninstalling agree on where a skill
 * lives. Ownership is judged from the text itself: a skill file without the marker counts as the
 * user's and stays in place. A project sync clears the obsolete skill first, then writes the
 * current ones, then passes the newly created paths to git_exclude.
 */
#include "common/agent/skills.hpp"

#include "common/agent.hpp"
#include "common/agent/git_exclude.hpp"
#include "common/agent/mcp.hpp"
#include "common/agent/project_files.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <set>
#include <system_error>

namespace common::agent::skills {

namespace fs = std::filesystem;

namespace {

auto skills_logger() { return logging::get("common::agent"); }

// Null both for an unknown id and for an agent without a global config, so callers need one check.
// The pointer refers into the catalog entry and is not owned by the caller.
const resources::AgentGlobalConfig* skill_config(std::string_view agent_id) {
  const resources::AgentDef* def = resources::agent_by_id(agent_id);
  if (!def || !def->global_config) return nullptr;
  return &*def->global_config;
}

// Text after the last dot: "rules.mdc" gives "mdc". A name without a dot is returned whole.
std::string_view extension_of(std::string_view filename) {
  size_t dot = filename.rfind('.');
  return dot == std::string_view::npos ? filename : filename.substr(dot + 1);
}

// A path that is already gone is no error, since fs::remove then just returns false without
// setting the code.
void remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw_os_error("Remove " + quoted(path), ec.value());
}

}  // namespace

fs::path skill_base(const fs::path& base, bool single_file, std::string_view relative) {
  fs::path joined = base / fs::path(relative);
  if (single_file) return joined;
  // In the folder layout "x/skills/hollowmere" below /p gives /p/x/skills, so that the other
  // skills become siblings of that folder; the single-file layout would keep the full path.
  fs::path parent = joined.parent_path();
  return parent.empty() ? joined : parent;
}

fs::path skill_file(const resources::AgentGlobalConfig& config, const fs::path& root, std::string_view name) {
  // Of the configured file name just the extension counts: with "rules.mdc", the skill
  // "hm-session" becomes root/hm-session.mdc.
  if (config.skill_filename)
    return root / (std::string(name) + "." + std::string(extension_of(*config.skill_filename)));
  return root / std::string(name) / "SKILL.md";
}

namespace {

// A skill file's text, which must be UTF-8. Throws "Read {path}".
std::string read_skill(const fs::path& path) {
  // No value from read_text is treated as empty text, which holds no marker and so never counts as
  // the system's.
  std::string text = project_files::read_text(path).value_or("");
  if (!unicode::is_valid_utf8(text)) throw Error("Read " + quoted(path), std::make_exception_ptr(OsError(EILSEQ)));
  return text;
}

// The marker of every text the system wrote (earlier releases' markers,
// "_hollowmere:" and "metadata: hollowmere", hold it too).
bool has_marker(std::string_view text) {
  return text.find("Hollowmere") != std::string_view::npos || text.find("hollowmere") != std::string_view::npos;
}

}  // namespace

bool is_managed_skill_file(const fs::path& path) {
  std::error_code ec;
  // A failed status call does not throw here: its result is not a regular file, so the answer is
  // false.
  if (!fs::is_regular_file(fs::status(path, ec))) return false;
  return has_marker(read_skill(path));
}

void remove_old_skill(std::string_view agent_id, const resources::AgentGlobalConfig& config, const fs::path& root) {
  const fs::path file = skill_file(config, root, kObsoleteSkill);
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(file, ec))) return;
  // A file of the same name that the user wrote is theirs to keep.
  if (!is_managed_skill_file(file)) return;
  remove_file(file);
  // Only the folder layout gives the skill a folder of its own. With single files the parent is
  // the shared root, which must stay.
  if (!config.skill_filename) {
    const fs::path folder = file.parent_path();
    fs::directory_iterator it(folder, ec);
    if (ec) throw_os_error("Read " + quoted(folder), ec.value());
    // An iterator equal to the end right after opening means the folder is empty; anything else
    // left in it keeps it.
    if (it == fs::directory_iterator()) remove_file(folder);
  }
  skills_logger()->info("[integrations] Removed old {}/{} skill at {}", agent_id, kObsoleteSkill, file.string());
}

SkillWrite write_reserved_skill_file(std::string_view agent_id, std::string_view name, const fs::path& path,
                                     std::string_view text) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  const bool exists = fs::exists(st);
  if (exists && !fs::is_regular_file(st)) throw Error("reserved skill path is not a file: " + path.string());
  if (exists) {
    const std::string current = read_skill(path);
    // The marker is checked before the texts are compared, so an existing empty file is also kept
    // as foreign.
    if (!has_marker(current)) {
      skills_logger()->warn("[integrations] Kept {}/{} skill at {}: the file is not one Hollowmere wrote", agent_id,
                            name, path.string());
      return SkillWrite::kept_foreign;
    }
    if (current == text) return SkillWrite::unchanged;
  }
  project_files::create_parent(path);
  project_files::write_text(path, text, 0644);
  skills_logger()->info("[integrations] Installed {}/{} skill at {}", agent_id, name, path.string());
  // `exists` was taken before the write, which is what still tells a new file from a replaced one
  // here.
  return exists ? SkillWrite::replaced : SkillWrite::created;
}

void sync_project_skill(std::string_view agent_id, const fs::path& project) {
  const resources::AgentGlobalConfig* config = skill_config(agent_id);
  if (!config) return;
  // The project folder wins over the general one; the general one serves as fallback.
  const std::optional<std::string>& primary = config->project_skill_dir ? config->project_skill_dir : config->skill_dir;
  if (!primary) return;
  const bool single_file = config->skill_filename.has_value();
  const fs::path root = skill_base(project, single_file, *primary);
  remove_old_skill(agent_id, *config, root);
  // Without a project folder `primary` is skill_dir itself, so the comparison skips a second pass
  // over the same root.
  if (config->skill_dir && *config->skill_dir != *primary)
    remove_old_skill(agent_id, *config, skill_base(project, single_file, *config->skill_dir));

  // Replaced and unchanged files are not collected, so just the paths new in this run reach the
  // exclude list.
  std::vector<fs::path> created;
  try {
    for (const Skill& skill : agent_skills(agent_id)) {
      const fs::path file = skill_file(*config, root, skill.name);
      if (write_reserved_skill_file(agent_id, skill.name, file, skill.text) == SkillWrite::created)
        created.push_back(file);
    }
  } catch (...) {
    // Files written before the failure stay on disk, so they are excluded too before the error
    // goes on to the caller.
    git_exclude::exclude(project, created);
    throw;
  }
  git_exclude::exclude(project, created);
}

std::vector<fs::path> system_skill_files(const fs::path& project) {
  // Agents may share a folder and so yield the same path; the set lists it once and gives the
  // result a sorted order.
  std::set<fs::path> found;
  for (const resources::AgentDef& def : resources::kAgents.get()) {
    const resources::AgentGlobalConfig* config = skill_config(def.id);
    if (!config) continue;
    const std::optional<std::string>& primary =
        config->project_skill_dir ? config->project_skill_dir : config->skill_dir;
    if (!primary) continue;
    const fs::path root = skill_base(project, config->skill_filename.has_value(), *primary);
    for (const Skill& skill : agent_skills(def.id)) {
      const fs::path file = skill_file(*config, root, skill.name);
      try {
        if (is_managed_skill_file(file)) found.insert(file);
      } catch (const Error&) {
      }
    }
  }
  return {found.begin(), found.end()};
}

void uninstall_skill(std::string_view agent_id) {
  const resources::AgentGlobalConfig* config = skill_config(agent_id);
  if (!config || !config->skill_dir) return;
  const bool single_file = config->skill_filename.has_value();
  // Looks below skill_dir in the home folder; project_skill_dir plays no part in uninstalling.
  const fs::path root = skill_base(mcp::home_dir(), single_file, *config->skill_dir);
  for (const Skill& skill : agent_skills(agent_id)) {
    const fs::path file = skill_file(*config, root, skill.name);
    if (!is_managed_skill_file(file)) continue;
    // The marker is checked on the skill file alone. In the folder layout the whole folder then
    // goes, with whatever else it holds, unlike the obsolete skill's folder, which is deleted only
    // when empty.
    const fs::path removed = single_file ? file : file.parent_path();
    if (single_file) {
      remove_file(file);
    } else {
      std::error_code ec;
      fs::remove_all(removed, ec);
      if (ec) throw_os_error("Remove " + quoted(removed), ec.value());
    }
    skills_logger()->info("[integrations] Removed {}/{} skill at {}", agent_id, skill.name, removed.string());
  }
  remove_old_skill(agent_id, *config, root);
}

}  // namespace common::agent::skills
