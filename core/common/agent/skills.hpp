#pragma once

// The system's skill files: instructions that tell a coding agent how to use
// the system's tools, written into a project in the agent's own layout
// before the agent starts there, and removed again from the home folder
// where older releases put them.

#include "common/resources/agents.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace common::agent::skills {

struct Skill {
  std::string name;
  std::string text;
  bool operator==(const Skill&) const = default;
};

// The skill an earlier release wrote and this one deletes wherever it syncs.
inline constexpr std::string_view kObsoleteSkill = "hm-md-preview";

// The skills for an agent, in the order they are written: "hollowmere",
// "hm-session", "hm-preview", and for "codex" and "claude" also
// "agent-collaboration". The texts come in variants per agent (exact id);
// ids without their own variant get the general one.
std::vector<Skill> agent_skills(std::string_view agent_id);

// The folder the skills go below: base/relative, or in the folder layout
// (`single_file` false: relative names the "hollowmere" skill's own folder)
// its parent.
std::filesystem::path skill_base(const std::filesystem::path& base, bool single_file, std::string_view relative);

// The file of skill `name` below `root`: root/name/SKILL.md, or in the
// single-file layout root/name.<extension of skill_filename>.
std::filesystem::path skill_file(const resources::AgentGlobalConfig& config, const std::filesystem::path& root,
                                 std::string_view name);

// Whether the file holds a text the system wrote ("Hollowmere" or
// "hollowmere" in it). False when it is missing or not a regular file;
// throws "Read {path}" when it cannot be read.
bool is_managed_skill_file(const std::filesystem::path& path);

// Deletes the obsolete skill below `root` when the system wrote it, and its
// folder when nothing else is left there ("Remove {path}", "Read {folder}").
void remove_old_skill(std::string_view agent_id, const resources::AgentGlobalConfig& config,
                      const std::filesystem::path& root);

enum class SkillWrite { created, replaced, unchanged, kept_foreign };

// Writes one skill file, creating its folders. A file of the user's (no
// marker) is kept as it is, and one that already holds the text is not
// touched; otherwise the file is replaced atomically with its permission
// bits kept. Throws "reserved skill path is not a file: {path}" when
// something other than a file stands there, "Create {folder}", "Write
// {path}".
SkillWrite write_reserved_skill_file(std::string_view agent_id, std::string_view name,
                                     const std::filesystem::path& path, std::string_view text);

// Writes the agent's skills into `project` below its project skill folder,
// after deleting the obsolete skill there (and below `skill_dir` when that
// differs). Files it creates in a git work tree are added to the
// repository's exclude list. Agents without skill folders get nothing. The
// first failure ends the sync; what was written stays.
void sync_project_skill(std::string_view agent_id, const std::filesystem::path& project);

// The skill files in `project` that the system wrote there for any agent
// of the catalog (at the places sync_project_skill writes, holding a text
// is_managed_skill_file knows): what a host's start leaves in a folder,
// which is none of the user's changes. Files it cannot read are left out.
std::vector<std::filesystem::path> system_skill_files(const std::filesystem::path& project);

// Removes the system's skills from the agent's skill folder in the home
// folder (only files the system wrote), and the obsolete skill. Throws
// "Cannot determine home directory" when there is no home folder to look in.
void uninstall_skill(std::string_view agent_id);

}  // namespace common::agent::skills
