#include "common/migration/profile_migration.hpp"

#include "common/json_text.hpp"
#include "common/profiles/catalog.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace pm = common::migration::profile_migration;
using common::Json;
using common::migration::Change;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ProfileMigration : public hm_test::TempHomeTest {
 protected:
  ProfileMigration() { fs::create_directories(profiles()); }
  fs::path profiles() const { return data() / "profiles"; }
  void put(const std::string& name, const std::string& text) const { hm_test::write_file(profiles() / name, text); }
  void put_auth(const std::string& name, const std::string& text) const { hm_test::write_file(data() / name, text); }

  // The changes of one run and what it logged.
  std::pair<std::vector<Change>, std::string> run() const {
    hm_test::LogCapture log("common::migration");
    std::vector<Change> changes = pm::profile_changes(data());
    return {std::move(changes), log.text()};
  }
  // The one rewrite of a run that must produce exactly one, as parsed JSON.
  Json only_rewrite() const {
    auto [changes, log] = run();
    EXPECT_EQ(log, "");
    if (changes.size() != 1) {
      ADD_FAILURE() << "expected one change, got " << changes.size();
      return Json();
    }
    return Json::parse(std::get<Change::Write>(changes[0].kind).contents);
  }
};

// ---- every older layout: the stored text and the text it is rewritten to ----

struct ProfileCase {
  const char* name;
  const char* stored;
  const char* expected;
};
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

const ProfileCase kProfileCases[] = {
    {"api_types_with_an_override_and_an_unknown_model",
     R"({"id": "p", "label": "DeepSeek", "provider": "deepseek", "auth_mode": "api_key",
         "credentials": {"api_key": "sk-1"}, "api_types": ["openai-chat", "openai-chat"],
         "overrides": {"openai-chat": {"model": " my-model ", "reasoning_effort": "high",
                                       "capabilities": {"file_input": true}}, "anthropic": {"model": "x"}}})",
     R"({
  "id": "p",
  "label": "DeepSeek",
  "provider": "deepseek",
  "auth_mode": "api_key",
  "credentials": {
    "api_key": "sk-1"
  },
  "api_configs": {
    "openai-chat": {
      "enabled": true,
      "endpoint_id": "openai-chat",
      "base_url": "https://api.deepseek.com",
      "append_v1_path": true,
      "model": " my-model ",
      "reasoning_effort": "high",
      "capabilities": {
        "file_input": true
      },
      "models": [
        {
          "id": "my-model",
          "capabilities": {
            "file_input": true
          },
          "custom": true
        },
        {
          "id": "deepseek-v4-pro",
          "label": "DeepSeek V4 Pro",
          "context_window": 1000000
        },
        {
          "id": "deepseek-v4-flash",
          "label": "DeepSeek V4 Flash",
          "context_window": 1000000
        }
      ]
    }
  }
})"},
    {"api_types_without_overrides", R"({"id": "p", "label": "X", "provider": "xai", "auth_mode": "api_key",
         "api_types": ["openai-responses"]})",
     R"({
  "id": "p",
  "label": "X",
  "provider": "xai",
  "auth_mode": "api_key",
  "credentials": {},
  "api_configs": {
    "openai-responses": {
      "enabled": true,
      "endpoint_id": "openai-responses",
      "base_url": "https://api.x.ai/v1",
      "append_v1_path": false,
      "model": "grok-4.3",
      "models": [
        {
          "id": "grok-4.3",
          "label": "Grok 4.3",
          "context_window": 1000000,
          "capabilities": {
            "image_input": true
          }
        },
        {
          "id": "grok-build-0.1",
          "label": "Grok Build 0.1",
          "context_window": 256000,
          "capabilities": {
            "image_input": true
          }
        }
      ]
    }
  }
})"},
    {"connection_proxy_becomes_bridge",
     R"({"id": "p", "label": "X", "provider": "xai", "auth_mode": "api_key",
         "api_configs": {"openai-chat": {"enabled": true}},
         "connections": {"claude": {"proxy": {"anthropic": {"enabled": true, "targetApiType": "openai-chat",
                                                            "models": [{"upstreamModel": "grok-4.3"}]}}},
                         "codex": {"proxy": {"openai-responses": {"enabled": true}},
                                   "bridge": {"openai-responses": {"enabled": false}}}}})",
     R"({
  "id": "p",
  "label": "X",
  "provider": "xai",
  "auth_mode": "api_key",
  "credentials": {},
  "api_configs": {
    "openai-chat": {
      "enabled": true
    }
  },
  "connections": {
    "claude": {
      "bridge": {
        "anthropic": {
          "enabled": true,
          "targetApiType": "openai-chat",
          "models": [
            {
              "upstreamModel": "grok-4.3"
            }
          ]
        }
      }
    },
    "codex": {
      "bridge": {
        "openai-responses": {
          "enabled": false
        }
      }
    }
  }
})"},
    {"single_bridged_model",
     R"({"id": "p", "label": "X", "provider": "xai", "auth_mode": "api_key",
         "api_configs": {"openai-chat": {"enabled": true, "model": "grok-build-0.1"},
                         "openai-responses": {"enabled": true}},
         "connections": {"claude": {"bridge": {"anthropic": {"enabled": true, "upstreamModel": "  grok-4.3  ",
                                                             "fakeModelId": " claude-x "}}},
                         "pi": {"bridge": {"anthropic": {"enabled": true, "fakeModelId": "fake"},
                                           "openai-chat": {"enabled": true, "targetApiType": "openai-chat",
                                                           "fakeModelId": "f2"}}},
                         "gemini": {"bridge": {"gemini": {"enabled": true, "fakeModelId": "g"}}}}})",
     R"({
  "id": "p",
  "label": "X",
  "provider": "xai",
  "auth_mode": "api_key",
  "credentials": {},
  "api_configs": {
    "openai-chat": {
      "enabled": true,
      "model": "grok-build-0.1"
    },
    "openai-responses": {
      "enabled": true
    }
  },
  "connections": {
    "claude": {
      "bridge": {
        "anthropic": {
          "enabled": true,
          "models": [
            {
              "upstreamModel": "grok-4.3",
              "fakeModelId": "claude-x"
            }
          ]
        }
      }
    },
    "gemini": {
      "bridge": {
        "gemini": {
          "enabled": true,
          "models": [
            {
              "upstreamModel": "grok-build-0.1",
              "fakeModelId": "g"
            }
          ]
        }
      }
    },
    "pi": {
      "bridge": {
        "anthropic": {
          "enabled": true,
          "models": [
            {
              "upstreamModel": "grok-4.3",
              "fakeModelId": "fake"
            }
          ]
        },
        "openai-chat": {
          "enabled": true,
          "targetApiType": "openai-chat",
          "models": [
            {
              "upstreamModel": "grok-build-0.1",
              "fakeModelId": "f2"
            }
          ]
        }
      }
    }
  }
})"},
    {"qwen_becomes_dashscope",
     R"({"id": "q", "label": "Qwen / DashScope", "provider": "qwen", "auth_mode": "api_key",
         "api_configs": {"anthropic": {"enabled": true, "endpoint_id": "coding-cn", "model": "qwen3.7-plus"},
                         "openai-chat": {"endpoint_id": "standard-cn"}}})",
     R"({
  "id": "q",
  "label": "Alibaba DashScope",
  "provider": "dashscope",
  "auth_mode": "api_key",
  "credentials": {},
  "api_configs": {
    "anthropic": {
      "enabled": true,
      "endpoint_id": "coding-plan-cn",
      "model": "qwen3.7-plus"
    },
    "openai-chat": {
      "endpoint_id": "token-plan-cn"
    }
  }
})"},
    {"kimi_becomes_moonshot_on_the_coding_endpoint",
     R"({"id": "k", "label": "Kimi", "provider": "kimi", "auth_mode": "api_key", "api_types": ["anthropic"]})", R"({
  "id": "k",
  "label": "Kimi",
  "provider": "moonshot",
  "auth_mode": "api_key",
  "credentials": {},
  "api_configs": {
    "anthropic": {
      "enabled": true,
      "endpoint_id": "kimi-coding",
      "base_url": "https://api.kimi.com/coding/",
      "append_v1_path": true,
      "model": "kimi-for-coding",
      "models": [
        {
          "id": "kimi-for-coding",
          "label": "Kimi For Coding",
          "context_window": 256000,
          "capabilities": {
            "image_input": true
          }
        }
      ]
    }
  }
})"},
    {"kimi_configuration_loses_the_coding_address",
     R"({"id": "k", "label": "Kimi", "provider": "kimi", "auth_mode": "api_key",
         "api_configs": {"anthropic": {"enabled": true, "endpoint_id": "anthropic",
                                       "base_url": "https://api.kimi.com/coding///"}}})",
     R"({
  "id": "k",
  "label": "Kimi",
  "provider": "moonshot",
  "auth_mode": "api_key",
  "credentials": {},
  "api_configs": {
    "anthropic": {
      "enabled": true,
      "endpoint_id": "kimi-coding"
    }
  }
})"},
    {"gemini_sign_in_and_endpoint",
     R"({"id": "g", "label": "Gemini", "provider": "gemini", "auth_mode": "oauth_via_cli",
         "api_configs": {"gemini": {"enabled": true}, "openai-chat": {"endpoint_id": "openai-compatible"}}})",
     R"({
  "id": "g",
  "label": "Gemini",
  "provider": "gemini",
  "auth_mode": "google_oauth",
  "credentials": {},
  "api_configs": {
    "gemini": {
      "enabled": true
    },
    "openai-chat": {
      "endpoint_id": "gemini-api"
    }
  }
})"},
    {"azure_chat_becomes_responses",
     R"({"id": "a", "label": "Azure", "provider": "azure", "auth_mode": "api_key",
         "api_types": ["openai-chat", "openai-responses", "openai-chat"],
         "overrides": {"openai-chat": {"base_url": "https://chat.example"},
                       "openai-responses": {"base_url": "https://responses.example", "model": "gpt-x"}}})",
     R"({
  "id": "a",
  "label": "Azure",
  "provider": "azure",
  "auth_mode": "api_key",
  "credentials": {},
  "api_configs": {
    "openai-responses": {
      "enabled": true,
      "endpoint_id": "openai-responses",
      "base_url": "https://responses.example",
      "append_v1_path": true,
      "model": "gpt-x",
      "models": [
        {
          "id": "gpt-x",
          "custom": true
        }
      ]
    }
  }
})"},
    {"azure_chat_configuration_moves",
     R"({"id": "a", "label": "Azure", "provider": "azure", "auth_mode": "api_key",
         "api_configs": {"openai-chat": {"enabled": true, "base_url": "https://chat.example", "model": "m"}}})",
     R"({
  "id": "a",
  "label": "Azure",
  "provider": "azure",
  "auth_mode": "api_key",
  "credentials": {},
  "api_configs": {
    "openai-responses": {
      "enabled": true,
      "base_url": "https://chat.example",
      "model": "m"
    }
  }
})"},
    {"local_agent_api_key",
     R"({"id": "l", "label": "Local", "provider": "xai", "auth_mode": "api_key", "credentials": {"api_key": "old"},
         "api_configs": {"openai-chat": {"enabled": true, "base_url": "http://LocalHost:12358/hm/local-agent/v1"}}})",
     R"({
  "id": "l",
  "label": "Local",
  "provider": "xai",
  "auth_mode": "api_key",
  "credentials": {
    "api_key": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
  },
  "api_configs": {
    "openai-chat": {
      "enabled": true,
      "base_url": "http://LocalHost:12358/hm/local-agent/v1"
    }
  }
})"},
};

class ProfileFixtures : public ProfileMigration, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(ProfileFixtures, RewriteToTheCurrentForm) {
  const ProfileCase& c = GetParam();
  put_auth("auth.json", R"({"port": 12358, "token": "t", "agent_token": ")" + kToken + R"("})");
  put("p.json", c.stored);
  auto [changes, log] = run();
  EXPECT_EQ(log, "");
  ASSERT_EQ(changes.size(), 1u);
  const auto& write = std::get<Change::Write>(changes[0].kind);
  EXPECT_EQ(write.path, profiles() / "p.json");
  EXPECT_EQ(write.contents, c.expected);

  // Once written, nothing is left to change.
  put("p.json", std::get<Change::Write>(changes[0].kind).contents);
  auto [again, log_again] = run();
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(log_again, "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProfileFixtures, ::testing::ValuesIn(kProfileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- which files are read, and what is skipped ----

std::string warning(const std::string& message, const fs::path& path, const std::string& error) {
  return message + " path=\"" + path.string() + "\" error=" + error + "\n";
}

const char* const kCurrent = R"({"id": "c", "label": "C", "provider": "xai", "auth_mode": "api_key",
    "api_configs": {"openai-chat": {"enabled": true}}})";
const char* const kLegacy = R"({"id": "c", "label": "C", "provider": "xai", "auth_mode": "api_key",
    "api_types": ["openai-chat"]})";

TEST_F(ProfileMigration, MissingFolderGivesNothingQuietly) {
  fs::remove(profiles());
  auto [changes, log] = run();
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(log, "");
  EXPECT_FALSE(fs::exists(profiles()));
}

TEST_F(ProfileMigration, FolderThatCannotBeListed) {
  fs::remove(profiles());
  hm_test::write_file(profiles(), "");
  auto [changes, log] = run();
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(log, warning("skipping unreadable profiles directory during migration", profiles(), "Not a directory"));
}

TEST_F(ProfileMigration, OnlyJsonFilesInNameOrder) {
  put("b.json", kLegacy);
  put("a.json", kLegacy);
  put("c.txt", "not read");
  put("d.JSON", "not read");
  put(".a.json.lock", "");
  put("current.json", kCurrent);
  auto [changes, log] = run();
  EXPECT_EQ(log, "");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].source(), profiles() / "a.json");
  EXPECT_EQ(changes[1].source(), profiles() / "b.json");
}

TEST_F(ProfileMigration, UnreadableAndInvalidFilesAreSkippedWithAWarning) {
  fs::create_directories(profiles() / "dir.json");
  put("number.json", "5");
  put("text.json", "\"profile\"");
  put("broken.json", "{\"id\": ");
  put("partial.json", R"({"id": "p", "label": "P", "provider": "xai"})");
  put("z.json", kLegacy);
  auto [changes, log] = run();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].source(), profiles() / "z.json");
  EXPECT_EQ(log,
            warning("skipping invalid profile during migration", profiles() / "broken.json",
                    "EOF while parsing a value at line 1 column 7") +
                warning("skipping unreadable profile during migration", profiles() / "dir.json", "Is a directory") +
                warning("skipping invalid profile during migration", profiles() / "number.json",
                        "invalid type: integer `5`, expected struct MigrationProfile") +
                warning("skipping invalid profile during migration", profiles() / "partial.json",
                        "missing field `auth_mode`") +
                warning("skipping invalid profile during migration", profiles() / "text.json",
                        "invalid type: string \"profile\", expected struct MigrationProfile"));
}

TEST_F(ProfileMigration, UnknownProviderIsReportedOnEveryRun) {
  put("p.json", R"({"id": "p", "label": "P", "provider": "gone", "auth_mode": "api_key",
                    "api_configs": {"openai-chat": {"enabled": true}}})");
  for (int i = 0; i < 2; ++i) {
    auto [changes, log] = run();
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(log,
              warning("skipping incomplete profile migration", profiles() / "p.json", "unknown provider \"gone\""));
  }
}

TEST_F(ProfileMigration, CatalogFaultsSkipTheProfile) {
  struct Case {
    const char* stored;
    const char* message;
    const char* error;
  };
  const Case cases[] = {
      {R"({"id": "p", "label": "P", "provider": "deepseek", "auth_mode": "api_key",
           "api_types": ["anthropic", "openai-chat"], "overrides": {"openai-chat": {"endpoint_id": "nope"}}})",
       "skipping incomplete profile migration",
       "provider 'deepseek' has no endpoint for legacy api type \"openai-chat\""},
      // The catalog has no successor of "standard-global": the profile stays as it is.
      {R"({"id": "p", "label": "P", "provider": "dashscope", "auth_mode": "api_key", "api_types": ["anthropic"],
           "overrides": {"anthropic": {"endpoint_id": "standard-global"}}})",
       "skipping incomplete profile migration",
       "provider 'dashscope' has no endpoint for legacy api type \"anthropic\""},
      {R"({"id": "p", "label": "P", "provider": "dashscope", "auth_mode": "api_key",
           "api_configs": {"anthropic": {"enabled": true, "endpoint_id": "standard-global"}}})",
       "skipping invalid profile migration",
       "provider 'dashscope' does not support api kind 'anthropic' endpoint_id 'token-plan'"},
      {R"({"id": "p", "label": "  ", "provider": "xai", "auth_mode": "api_key", "api_types": ["openai-chat"]})",
       "skipping invalid profile migration", "profile label must not be empty"},
  };
  for (const Case& c : cases) {
    put("p.json", c.stored);
    auto [changes, log] = run();
    EXPECT_TRUE(changes.empty()) << c.stored;
    EXPECT_EQ(log, warning(c.message, profiles() / "p.json", c.error));
  }
}

TEST_F(ProfileMigration, CurrentProfilesNeedNothing) {
  put("c.json", kCurrent);
  put("d.json", R"({"id": "d", "label": "D", "provider": "dashscope", "auth_mode": "api_key",
                    "api_configs": {"anthropic": {"enabled": true, "endpoint_id": "coding-plan-cn"}},
                    "connections": {"claude": {"bridge": {"anthropic": {"enabled": true,
                                                                        "models": [{"upstreamModel": "m"}]}}}}})");
  auto [changes, log] = run();
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(log, "");
}

TEST_F(ProfileMigration, ListedKindGetsEveryCatalogModelOfTheFirstEndpoint) {
  put("p.json", R"({"id": "m", "label": "Moonshot", "provider": "moonshot", "auth_mode": "api_key",
                    "api_types": ["openai-chat"]})");
  Json written = only_rewrite();
  EXPECT_FALSE(written.contains("api_types"));
  ASSERT_EQ(written["api_configs"].size(), 1u);
  const Json& config = written["api_configs"]["openai-chat"];
  EXPECT_EQ(config["endpoint_id"], "moonshot-global");
  EXPECT_EQ(config["enabled"], true);
  const auto* endpoint = common::profiles::catalog::find_endpoint(*common::profiles::catalog::get("moonshot"),
                                                                  "openai-chat", std::string_view("moonshot-global"));
  ASSERT_NE(endpoint, nullptr);
  ASSERT_EQ(config["models"].size(), endpoint->models.size());
  for (size_t i = 0; i < endpoint->models.size(); ++i) EXPECT_EQ(config["models"][i]["id"], endpoint->models[i].id);
  EXPECT_EQ(config["model"], endpoint->models.front().id);
}

TEST_F(ProfileMigration, QwenListedKindOnTheRenamedEndpoint) {
  put("p.json", R"({"id": "q", "label": "Qwen / DashScope", "provider": "qwen", "auth_mode": "api_key",
                    "api_types": ["anthropic"], "overrides": {"anthropic": {"endpoint_id": "coding-cn"}}})");
  Json written = only_rewrite();
  EXPECT_EQ(written["provider"], "dashscope");
  EXPECT_EQ(written["label"], "Alibaba DashScope");
  EXPECT_EQ(written["api_configs"]["anthropic"]["endpoint_id"], "coding-plan-cn");
  EXPECT_EQ(written["api_configs"]["anthropic"]["base_url"], "https://coding.dashscope.aliyuncs.com/apps/anthropic");
}

TEST_F(ProfileMigration, FakeModelWithoutATargetModelKeepsNoModels) {
  put("p.json", R"({"id": "p", "label": "P", "provider": "xai", "auth_mode": "api_key",
                    "api_configs": {"openai-chat": {"enabled": true}},
                    "connections": {"claude": {"bridge": {"anthropic": {"enabled": true, "targetApiType": "gemini",
                                                                        "fakeModelId": "f", "upstreamModel": " "}}}}})");
  Json written = only_rewrite();
  EXPECT_EQ(written["connections"].dump(),
            R"({"claude":{"bridge":{"anthropic":{"enabled":true,"targetApiType":"gemini"}}}})");
}

TEST(DashScopeEndpoints, RetiredIdsAreRenamed) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"coding-cn", "coding-plan-cn"},   {"standard-cn", "token-plan-cn"},     {"coding-global", "coding-plan"},
      {"standard-global", "token-plan"}, {"api-cn-beijing", "api-cn-beijing"}, {std::nullopt, std::nullopt},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(pm::normalize_dashscope_endpoint_id(id), expected);
}

// ---- the local agent API token ----

TEST_F(ProfileMigration, TokenComesFromTheAuthFileOrItsPredecessor) {
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";
  EXPECT_EQ(pm::local_agent_api_token(data()), std::nullopt);

  put_auth("local-agent-api-auth.json", R"({"port": 1, "token": " )" + upper + R"(\n"})");
  EXPECT_EQ(pm::local_agent_api_token(data()), kToken);
  // auth.json without the key, or not a valid record, leaves the older file in charge.
  put_auth("auth.json", R"({"port": 1, "token": "t"})");
  EXPECT_EQ(pm::local_agent_api_token(data()), kToken);
  put_auth("auth.json", R"({"port": 1, "token": "t", "token": "u", "agent_token": "x"})");
  EXPECT_EQ(pm::local_agent_api_token(data()), kToken);

  const std::string other(64, 'e');
  put_auth("auth.json", R"({"port": 1, "token": "t", "agent_token": ")" + other + R"("})");
  EXPECT_EQ(pm::local_agent_api_token(data()), other);

  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    put_auth("auth.json", R"({"port": 1, "token": "t", "agent_token": ")" + bad + R"("})");
    EXPECT_EQ(pm::local_agent_api_token(data()), std::nullopt) << bad;
  }
}

TEST_F(ProfileMigration, LocalAgentApiBaseUrls) {
  put_auth("auth.json", R"({"port": 12358, "token": "t", "agent_token": ")" + kToken + R"("})");
  const std::pair<const char*, bool> cases[] = {
      {"http://LOCALHOST:12358/hm/local-agent/v1", true},
      {"https://127.0.0.1/local-agent/", true},
      {"http://localhost/hm/local-agent/", true},
      {"http://127.0.0.1:12358/hm/api/v1", false},
      {"http://127.0.0.1:12358", false},
      {"http://127.0.0.2:12358/hm/local-agent/v1", false},
      {"ftp://localhost/hm/local-agent/v1", false},
      {"http://localhost.example/hm/local-agent/v1", false},
      {"http://[::1]:12358/hm/local-agent/v1", false},
  };
  for (const auto& [url, local] : cases) {
    put("p.json", std::string(R"({"id": "p", "label": "P", "provider": "xai", "auth_mode": "api_key",
                    "api_configs": {"openai-chat": {"enabled": true}, "openai-responses": {"base_url": ")") +
                      url + R"("}}})");
    auto [changes, log] = run();
    EXPECT_EQ(log, "");
    ASSERT_EQ(changes.size(), local ? 1u : 0u) << url;
    if (local) {
      EXPECT_EQ(Json::parse(std::get<Change::Write>(changes[0].kind).contents)["credentials"]["api_key"], kToken);
    }
  }
}

TEST_F(ProfileMigration, TokenIsOnlyForApiKeyProfilesWithoutIt) {
  put_auth("auth.json", R"({"port": 12358, "token": "t", "agent_token": ")" + kToken + R"("})");
  for (const std::string& rest : {std::string(R"("auth_mode": "oauth_via_cli")"),
                                  R"("auth_mode": "api_key", "credentials": {"api_key": ")" + kToken + R"("})"}) {
    put("p.json", R"({"id": "p", "label": "P", "provider": "xai", )" + rest +
                      R"(, "api_configs": {"openai-chat": {"enabled": true,
                         "base_url": "http://127.0.0.1:12358/hm/local-agent/v1"}}})");
    auto [changes, log] = run();
    EXPECT_TRUE(changes.empty()) << rest;
    EXPECT_EQ(log, "");
  }
}

}  // namespace
