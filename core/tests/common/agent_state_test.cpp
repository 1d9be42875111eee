#include "common/agent_state.hpp"

#include <gtest/gtest.h>

namespace common::agent_state {
namespace {

using common::record::from_text;
using common::record::from_value;
using common::record::to_compact;

template <class T>
std::string text_error(std::string_view text) {
  try {
    from_text<T>(text);
  } catch (const common::Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(AgentsPrefsFile, ForeignAndMisspelledKeysReadAsEmpty) {
  for (const char* text : {R"({"terminal":{"kind":"kitty"}})", R"({"selectedAgent":"codex","selected_agent":null})"}) {
    auto prefs = from_text<AgentsPrefsFile>(text);
    EXPECT_EQ(prefs, AgentsPrefsFile{}) << text;
    EXPECT_EQ(to_compact(prefs), "{}");
  }
  EXPECT_EQ(to_compact(from_text<AgentsPrefsFile>(R"({"agents":{}})")), "{}");
}

TEST(AgentsPrefsFile, SparseWritingAndMapsInByteOrder) {
  auto prefs = from_text<AgentsPrefsFile>(R"({
    "agents": {
      "gemini": {},
      "codex": {"launch_args": {"terminal": ["", "--x y"], "acp": []}},
      "Codex": {"launch_args": {"terminal": [], "acp": []}, "workspace": "/w"},
      "claude": {"executable": {"path": "/bin/claude"}, "profile_id": "p1"}
    },
    "default_profile_id": "p1",
    "selected_agent": "codex"
  })");
  EXPECT_EQ(prefs.agents.at("claude").executable->source, "manual_path");
  EXPECT_EQ(prefs.agents.at("claude").executable->source_label, "Manual path");
  EXPECT_EQ(prefs.agents.at("claude").executable->rank, 0u);
  EXPECT_TRUE(prefs.agents.at("gemini").empty());
  EXPECT_EQ(
      to_compact(prefs),
      R"({"selected_agent":"codex","default_profile_id":"p1","agents":{)"
      R"("Codex":{"workspace":"/w"},)"
      R"("claude":{"profile_id":"p1","executable":{"path":"/bin/claude","source":"manual_path","source_label":"Manual path","rank":0}},)"
      R"("codex":{"launch_args":{"terminal":["","--x y"]}},)"
      R"("gemini":{}}})");
  EXPECT_EQ(from_text<AgentsPrefsFile>(to_compact(prefs)), prefs);
}

TEST(AgentExecutablePreference, FullFormAndPositionalForm) {
  auto exe = from_text<AgentExecutablePreference>(R"(["/p","/r","1.2","npm_global","npm",7,"@x/y"])");
  EXPECT_EQ(
      to_compact(exe),
      R"({"path":"/p","realpath":"/r","version":"1.2","source":"npm_global","source_label":"npm","rank":7,"package":"@x/y"})");
  EXPECT_EQ(from_text<AgentExecutablePreference>(R"({"path":"/p","rank":4294967295})").rank, 4294967295u);
}

TEST(AgentState, ErrorTexts) {
  EXPECT_EQ(text_error<AgentsPrefsFile>(R"({"selected_agent":5})"),
            "invalid type: integer `5`, expected a string at line 1 column 19");
  EXPECT_EQ(text_error<AgentsPrefsFile>(R"({"agents":null})"),
            "invalid type: null, expected a map at line 1 column 14");
  EXPECT_EQ(text_error<AgentsPrefsFile>(R"({"agents":{"claude":{"executable":{"version":"1"}}}})"),
            "missing field `path` at line 1 column 49");
  EXPECT_EQ(text_error<AgentExecutablePreference>("[]"),
            "invalid length 0, expected struct AgentExecutablePreference with 7 elements at line 1 column 1");
  EXPECT_EQ(text_error<AgentExecutablePreference>(R"({"path":"/p","rank":-1})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 22");
  EXPECT_EQ(text_error<AgentExecutablePreference>(R"({"path":"/p","rank":4294967296})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 30");
  EXPECT_EQ(text_error<AgentExecutablePreference>(R"({"path":null})"),
            "invalid type: null, expected path string at line 1 column 12");
  EXPECT_EQ(text_error<AgentLaunchPreference>(R"({"launch_args":null})"),
            "invalid type: null, expected struct AgentLaunchArgs at line 1 column 19");
  EXPECT_EQ(text_error<ProfileBridgePreference>(R"({"enabled":null})"),
            "invalid type: null, expected a boolean at line 1 column 15");
  EXPECT_EQ(text_error<ProfileBridgeModelPreference>(R"({"capabilities":null})"),
            "invalid type: null, expected struct ContentCapabilities at line 1 column 20");
  EXPECT_EQ(text_error<ProfileConnectionPreference>("true"),
            "invalid type: boolean `true`, expected struct ProfileConnectionPreference at line 1 column 4");
  try {
    from_value<AgentsPrefsFile>(common::Json::parse(R"({"agents":{"a":{"executable":{}}}})"));
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "missing field `path`");
  }
}

TEST(ProfileConnectionPreference, SparseBridgeRecords) {
  EXPECT_EQ(to_compact(from_text<ProfileBridgePreference>("{}")), R"({"enabled":false})");
  auto c = from_text<ProfileConnectionPreference>(R"({
    "selected_api_type": "gemini",
    "bridge": {
      "openai-responses": {"enabled": true, "targetApiType": "anthropic",
        "headers": {"x-b": "2", "X-A": "1", "x-a": "0"},
        "models": [{"upstreamModel": "u", "capabilities": {"file_input": false}},
                   {"fakeModelId": "f", "capabilities": {"image_input": true}}]},
      "anthropic": {"enabled": false}
    }
  })");
  EXPECT_FALSE(c.selected_api_type);
  EXPECT_EQ(
      to_compact(c),
      R"({"bridge":{"anthropic":{"enabled":false},"openai-responses":{"enabled":true,"targetApiType":"anthropic",)"
      R"("models":[{"upstreamModel":"u"},{"fakeModelId":"f","capabilities":{"image_input":true}}],)"
      R"("headers":{"X-A":"1","x-a":"0","x-b":"2"}}}})");
}

TEST(AgentLaunchPreference, PathThatIsNotUtf8CannotBeWritten) {
  AgentLaunchPreference pref;
  pref.workspace = std::filesystem::path("/w/\xff");
  try {
    to_compact(pref);
    FAIL();
  } catch (const common::Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

}  // namespace

}  // namespace common::agent_state
