#include "common/agent/skills.hpp"

#include "common/resources/agents.hpp"

#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
namespace skills = common::agent::skills;
using hm_test::read_file;
using hm_test::write_file;

// Every regular file below a folder, as paths relative to it.
std::set<std::string> skill_files_below(const fs::path& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir).generic_string());
  return out;
}

ino_t skill_inode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

std::string text_of(std::string_view agent, std::string_view name) {
  for (const auto& skill : skills::agent_skills(agent))
    if (skill.name == name) return skill.text;
  return "<no such skill>";
}

class SkillFiles : public hm_test::TempHomeTest {
 protected:
  SkillFiles() { fs::create_directories(project); }
  void seed(const std::string& relative, const std::string& text = "old Hollowmere skill\n") {
    fs::create_directories((project / relative).parent_path());
    write_file(project / relative, text);
  }
  const fs::path project = home() / "project";
};

TEST_F(SkillFiles, SyncWritesEachAgentsLayoutAndRemovesTheObsoleteSkill) {
  struct Case {
    const char* agent;
    std::vector<std::string> obsolete;  // written by an earlier release, gone afterwards
    std::set<std::string> files;
  };
  const std::set<std::string> three{"hollowmere/SKILL.md", "hm-session/SKILL.md", "hm-preview/SKILL.md"};
  auto under = [](const std::string& root, std::set<std::string> names) {
    std::set<std::string> out;
    for (const auto& n : names) out.insert(root + "/" + n);
    return out;
  };
  auto with_collaboration = [&](const std::string& root) {
    auto out = under(root, three);
    out.insert(root + "/agent-collaboration/SKILL.md");
    return out;
  };
  const Case cases[] = {
      {"codex",
       {".agents/skills/hm-md-preview/SKILL.md", ".codex/skills/hm-md-preview/SKILL.md"},
       with_collaboration(".agents/skills")},
      {"claude", {".claude/skills/hm-md-preview/SKILL.md"}, with_collaboration(".claude/skills")},
      {"hm-agent", {}, under(".agents/skills", three)},
      {"gemini", {}, under(".gemini/skills", three)},
      {"qwen-code", {}, under(".qwen/skills", three)},
      {"cursor",
       {".cursor/rules/hm-md-preview.mdc"},
       {".cursor/rules/hollowmere.mdc", ".cursor/rules/hm-session.mdc", ".cursor/rules/hm-preview.mdc"}},
      {"kiro", {}, {".kiro/steering/hollowmere.md", ".kiro/steering/hm-session.md", ".kiro/steering/hm-preview.md"}},
      {"opencode", {}, {}},
      {"pi", {}, {}},
      {"no-such-agent", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    fs::remove_all(project);
    fs::create_directories(project);
    for (const auto& old : c.obsolete) seed(old);

    skills::sync_project_skill(c.agent, project);

    EXPECT_EQ(skill_files_below(project), c.files);
    for (const auto& file : c.files) {
      const fs::path path(file);
      const std::string name = (path.filename() == "SKILL.md" ? path.parent_path().filename() : path.stem()).string();
      EXPECT_EQ(read_file(project / file), text_of(c.agent, name)) << file;
    }
    // An obsolete skill's folder goes with it when nothing else is left there.
    for (const auto& old : c.obsolete) {
      if (fs::path(old).filename() == "SKILL.md") {
        EXPECT_FALSE(fs::exists(project / fs::path(old).parent_path()));
      }
    }
  }
}

TEST_F(SkillFiles, ObsoleteSkillFolderKeepsWhatElseIsInItAndAUsersOwnFileOfThatName) {
  seed(".claude/skills/hm-md-preview/SKILL.md");
  seed(".claude/skills/hm-md-preview/notes.txt", "mine");
  seed(".cursor/rules/hm-md-preview.mdc", "a rule the user wrote\n");

  hm_test::LogCapture log("common::agent");
  skills::sync_project_skill("claude", project);
  skills::sync_project_skill("cursor", project);

  EXPECT_FALSE(fs::exists(project / ".claude/skills/hm-md-preview/SKILL.md"));
  EXPECT_EQ(read_file(project / ".claude/skills/hm-md-preview/notes.txt"), "mine");
  EXPECT_EQ(read_file(project / ".cursor/rules/hm-md-preview.mdc"), "a rule the user wrote\n");
  EXPECT_TRUE(log.contains("[integrations] Removed old claude/hm-md-preview skill at " +
                           (project / ".claude/skills/hm-md-preview/SKILL.md").string()));
}

TEST_F(SkillFiles, FolderInTheWayStopsTheSyncAfterTheSkillsBeforeIt) {
  fs::create_directories(project / ".claude/skills/hm-session/SKILL.md");
  const fs::path blocked = project / ".claude/skills/hm-session/SKILL.md";
  EXPECT_EQ(hm_test::error_of([&] { skills::sync_project_skill("claude", project); }),
            "reserved skill path is not a file: " + blocked.string());
  EXPECT_TRUE(fs::exists(project / ".claude/skills/hollowmere/SKILL.md"));
  EXPECT_FALSE(fs::exists(project / ".claude/skills/hm-preview"));
  EXPECT_FALSE(fs::exists(project / ".claude/skills/agent-collaboration"));
}

TEST_F(SkillFiles, UsersFileIsKeptAndOursIsReplacedWholeKeepingItsMode) {
  seed(".gemini/skills/hm-session/SKILL.md", "---\nname: hm-session\n---\nMy own notes.\n");
  seed(".gemini/skills/hollowmere/SKILL.md", "an older text of the hollowmere skill\n");
  const fs::path ours = project / ".gemini/skills/hollowmere/SKILL.md";
  ASSERT_EQ(::chmod(ours.c_str(), 0640), 0);
  const ino_t old_inode = skill_inode_of(ours);

  hm_test::LogCapture log("common::agent");
  skills::sync_project_skill("gemini", project);

  EXPECT_EQ(read_file(project / ".gemini/skills/hm-session/SKILL.md"), "---\nname: hm-session\n---\nMy own notes.\n");
  EXPECT_TRUE(log.contains("Kept gemini/hm-session skill"));
  EXPECT_EQ(read_file(ours), text_of("gemini", "hollowmere"));
  EXPECT_EQ(hm_test::mode_of(ours), 0640u);
  EXPECT_NE(skill_inode_of(ours), old_inode) << "a new file took the old one's place";

  // A file that already holds the text is left as it is.
  const ino_t current = skill_inode_of(ours);
  const fs::path skill_file = project / ".gemini/skills/hm-preview/SKILL.md";
  EXPECT_EQ(skills::write_reserved_skill_file("gemini", "hm-preview", skill_file, text_of("gemini", "hm-preview")),
            skills::SkillWrite::unchanged);
  skills::sync_project_skill("gemini", project);
  EXPECT_EQ(skill_inode_of(ours), current);
}

TEST_F(SkillFiles, UninstallRemovesOnlyWhatTheSystemWroteInTheHomeFolder) {
  const fs::path claude = home() / ".claude/skills";
  fs::create_directories(claude / "hollowmere");
  write_file(claude / "hollowmere/SKILL.md", "metadata: hollowmere\n");
  write_file(claude / "hollowmere/extra.txt", "goes with the folder");
  fs::create_directories(claude / "hm-session");
  write_file(claude / "hm-session/SKILL.md", "a skill of the user's own\n");
  fs::create_directories(claude / "hm-md-preview");
  write_file(claude / "hm-md-preview/SKILL.md", "_hollowmere: managed\n");
  const fs::path kiro = home() / ".kiro/steering";
  fs::create_directories(kiro);
  write_file(kiro / "hollowmere.md", "Hollowmere steering\n");
  write_file(kiro / "hm-preview.md", "the user's steering\n");

  hm_test::LogCapture log("common::agent");
  skills::uninstall_skill("claude");
  skills::uninstall_skill("kiro");

  EXPECT_EQ(skill_files_below(claude), (std::set<std::string>{"hm-session/SKILL.md"}));
  EXPECT_EQ(skill_files_below(kiro), (std::set<std::string>{"hm-preview.md"}));
  EXPECT_TRUE(log.contains("[integrations] Removed claude/hollowmere skill at " + (claude / "hollowmere").string()));
  EXPECT_TRUE(log.contains("[integrations] Removed kiro/hollowmere skill at " + (kiro / "hollowmere.md").string()));
}

TEST_F(SkillFiles, UninstallNeedsAHomeFolderOnlyForAgentsWithHomeSkills) {
  hm_test::ScopedEnv no_home("HOME", "/tmp");
  EXPECT_EQ(hm_test::error_of([] { skills::uninstall_skill("claude"); }), "Cannot determine home directory");
  EXPECT_EQ(hm_test::error_of([] { skills::uninstall_skill("hm-agent"); }), "<no error>");
  EXPECT_EQ(hm_test::error_of([] { skills::uninstall_skill("opencode"); }), "<no error>");
}

TEST(SkillPaths, RootsAndFileNames) {
  EXPECT_EQ(skills::skill_base("/p", false, ".claude/skills/hollowmere"), fs::path("/p/.claude/skills"));
  EXPECT_EQ(skills::skill_base("/p", true, ".cursor/rules"), fs::path("/p/.cursor/rules"));
  EXPECT_EQ(skills::skill_base("", false, "skills"), fs::path("skills"));

  common::resources::AgentGlobalConfig folders;
  EXPECT_EQ(skills::skill_file(folders, "/r", "hm-session"), fs::path("/r/hm-session/SKILL.md"));
  common::resources::AgentGlobalConfig single;
  single.skill_filename = "hollowmere.steering.md";
  EXPECT_EQ(skills::skill_file(single, "/r", "hm-session"), fs::path("/r/hm-session.md"));
  single.skill_filename = "rules";
  EXPECT_EQ(skills::skill_file(single, "/r", skills::kObsoleteSkill), fs::path("/r/hm-md-preview.rules"));
}

TEST_F(SkillFiles, ManagedFileTest) {
  struct Case {
    const char* text;
    bool managed;
  };
  const Case cases[] = {{"# Hollowmere Preview", true}, {"metadata: hollowmere", true},   {"_hollowmere: {}", true},
                        {"HOLLOWMERE", false},          {"a skill of the user's", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(project / "SKILL.md", c.text);
    EXPECT_EQ(skills::is_managed_skill_file(project / "SKILL.md"), c.managed);
  }
  EXPECT_FALSE(skills::is_managed_skill_file(project / "missing.md"));
  EXPECT_FALSE(skills::is_managed_skill_file(project));
  write_file(project / "bad.md", "hollowmere \xff");
  EXPECT_THAT(hm_test::error_of([&] { skills::is_managed_skill_file(project / "bad.md"); }),
              ::testing::StartsWith("Read \"" + (project / "bad.md").string() + "\": "));
}

// ---------------------------------------------------------------------------
// The texts

struct FrontMatter {
  std::vector<std::pair<std::string, std::string>> fields;  // in order
  std::string body;
};

FrontMatter front_matter(const std::string& text) {
  FrontMatter out;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "---");
  while (std::getline(in, line) && line != "---") {
    const size_t colon = line.find(": ");
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon != std::string::npos) out.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
  }
  EXPECT_EQ(line, "---") << "front matter not closed";
  std::ostringstream rest;
  rest << in.rdbuf();
  out.body = rest.str();
  return out;
}

TEST(SkillTexts, FrontMatterIsWhatEachAgentReads) {
  struct Case {
    const char* agent;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {"codex", {"name", "description"}},
      {"claude", {"name", "description"}},
      {"gemini", {"name", "description"}},
      {"qwen-code", {"name", "description"}},
      {"hm-agent", {"name", "description"}},
      {"opencode", {"name", "description"}},
      {"kiro", {"inclusion", "name", "description"}},
      {"cursor", {"description", "alwaysApply"}},
  };
  for (const Case& c : cases) {
    for (const auto& skill : skills::agent_skills(c.agent)) {
      SCOPED_TRACE(std::string(c.agent) + " " + skill.name);
      const FrontMatter fm = front_matter(skill.text);
      std::vector<std::string> keys;
      for (const auto& [key, value] : fm.fields) {
        keys.push_back(key);
        // A plain YAML value cannot hold ": " or " #"; a quoted one cannot hold a bare quote.
        if (value.starts_with('"')) {
          ASSERT_TRUE(value.size() >= 2 && value.ends_with('"')) << value;
          EXPECT_EQ(value.substr(1, value.size() - 2).find('"'), std::string::npos) << value;
        } else {
          EXPECT_EQ(value.find(": "), std::string::npos) << value;
          EXPECT_EQ(value.find(" #"), std::string::npos) << value;
        }
        // Claude Code and Codex take a skill only when its name is its folder's.
        if (key == "name") {
          EXPECT_EQ(value, skill.name);
        }
      }
      EXPECT_EQ(keys, c.keys);
      if (std::string(c.agent) == "kiro") {
        EXPECT_EQ(fm.fields[0].second, "always");
      }
      if (std::string(c.agent) == "cursor") {
        EXPECT_EQ(fm.fields[1].second, "false");
      }
      EXPECT_NE(skill.text.find("Hollowmere"), std::string::npos) << "the marker that makes the file ours";
    }
  }
}

TEST(SkillTexts, EachSkillHasItsHeadingsInEveryVariant) {
  const std::map<std::string, std::vector<std::string>> headings{
      {"hollowmere",
       {"# Hollowmere Session Handover", "## When to Use", "## Prerequisites", "## Handover Steps",
        "### 2. Call hm_mcp_prepare_handover", "## Error Handling"}},
      {"hm-session", {"# Hollowmere Session ID", "## How to Resolve"}},
      {"hm-preview",
       {"# Hollowmere Preview", "## Workflow", "### 1. Prepare one source", "### 2. Add optional conversation identity",
        "### 3. Call `hm_mcp_preview`", "### 4. Relay returned links", "## Server consent and transport",
        "## Optional server review bridge", "## Errors"}},
      {"agent-collaboration",
       {"# Hollowmere Agent Collaboration", "## When to Use", "## Protocol", "## Initialize Parallel Subagents",
        "## Continue Delegating"}},
  };
  for (const char* agent : {"codex", "claude", "gemini", "qwen-code", "cursor", "kiro", "hm-agent"}) {
    for (const auto& skill : skills::agent_skills(agent)) {
      SCOPED_TRACE(std::string(agent) + " " + skill.name);
      size_t at = 0;
      for (const auto& heading : headings.at(skill.name)) {
        const size_t found = skill.text.find("\n" + heading + "\n", at);
        EXPECT_NE(found, std::string::npos) << heading << " (in this order)";
        if (found != std::string::npos) at = found;
      }
    }
  }
}

TEST(SkillTexts, VariantsDifferWhereTheAgentsDo) {
  struct Case {
    const char* agent;
    const char* skill;
    const char* present;
    const char* absent;
  };
  const Case cases[] = {
      {"codex", "hollowmere", "### 1. Resolve the session ID", "### 1. Get your session ID"},
      {"codex", "hollowmere", "agent_kind: <your agent type", "agent_kind: codex"},
      {"claude", "hollowmere", "### 1. Get your session ID", "transfer to mobile"},
      {"codex", "hollowmere", "transfer to mobile", "\"/hollowmere handover\" or similar"},
      {"gemini", "hollowmere", "`/resume`", "pbcopy\n"},
      {"gemini", "hollowmere", "pbcopy", "Session ID not found"},
      {"kiro", "hollowmere", "### 3. Present the result", "pbcopy"},
      {"cursor", "hollowmere", "agent_kind: cursor", "Session ID not found"},
      {"codex", "hm-session", "`get_session_id`", "CLAUDE_SESSION_ID"},
      {"codex", "hm-session", "$HOLLOWMERE_AGENT_KIND", "agent_kind: codex"},
      {"claude", "hm-session", "session_id: ${CLAUDE_SESSION_ID}", "`get_session_id`"},
      {"kiro", "hm-session", "only sessions it manages", "## Return Value"},
      {"qwen-code", "hm-session", "## Return Value", "only sessions it manages"},
      {"kiro", "hm-preview", "agent_kind: kiro", "Only available when"},
      {"gemini", "hm-preview", "Only available when the Hollowmere MCP server is connected.", "agent_kind: <"},
      {"claude", "agent-collaboration", "even when the host is Claude Code", "Codex only"},
      {"codex", "agent-collaboration", "description: \"Codex only: ", "even when the host is Claude Code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.skill);
    const std::string text = text_of(c.agent, c.skill);
    EXPECT_NE(text.find(c.present), std::string::npos) << c.present;
    EXPECT_EQ(text.find(c.absent), std::string::npos) << c.absent;
  }
  // Claude Code fills its session id in wherever its placeholder stands, so
  // the text names the placeholder once, where the value belongs.
  const std::string claude = text_of("claude", "hm-session");
  EXPECT_EQ(claude.find("${CLAUDE_SESSION_ID}"), claude.rfind("${CLAUDE_SESSION_ID}"));
  EXPECT_EQ(skills::agent_skills("gemini").size(), 3u);
  EXPECT_EQ(skills::agent_skills("opencode"), skills::agent_skills("pi"));
}

}  // namespace
