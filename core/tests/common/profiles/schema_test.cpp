/*
 * Pins the JSON form of profile records: what the reader accepts, the one canonical text the
 * writer produces, and the exact wording of faults. Most tests read text into a record and write
 * it back, so a single comparison covers defaults, omitted members and member order. Fault tests
 * run tables through error_of with one of three sources, which decides whether a message carries a
 * position, a member path or neither. The last tests cover two functions that work on a record
 * already read: the masked output and the search for control characters. Files on disk play no
 * part here.
 */
#include "common/profiles/schema.hpp"
#include "support/error_text.hpp"

#include <gtest/gtest.h>

namespace common::profiles::schema {
namespace {

using common::record::from_body;
using common::record::from_text;
using common::record::from_value;
using common::record::to_compact;
using common::record::to_pretty;

using hm_test::error_of;

// The source decides how a fault is worded: Text adds line and column, Body also puts the path of
// the failing member in front, and Value, read from an already parsed tree, has no position to
// give.
constexpr auto Text = common::record::Source::Text;
constexpr auto Body = common::record::Source::Body;
constexpr auto Value = common::record::Source::Value;

TEST(ProfileDef, MinimalFileHasOneCanonicalText) {
  // Four members are required; everything else takes a default when absent.
  auto p = from_text<ProfileDef>(R"({"id":"p1","label":"Work","provider":"moonshot","auth_mode":"api_key"})");
  EXPECT_TRUE(p.credentials.empty());
  EXPECT_TRUE(p.api_configs.empty());
  EXPECT_TRUE(p.connections.empty());
  EXPECT_FALSE(p.use_settings_proxy);
  EXPECT_FALSE(p.provider_settings.any());
  const std::string file = to_pretty(p);
  // Empty credentials are still written, whereas the other empty maps and false switches are left
  // out. The text has no final line feed.
  EXPECT_EQ(file,
            "{\n"
            "  \"id\": \"p1\",\n"
            "  \"label\": \"Work\",\n"
            "  \"provider\": \"moonshot\",\n"
            "  \"auth_mode\": \"api_key\",\n"
            "  \"credentials\": {}\n"
            "}");
  // Reading the canonical text and writing it again must change nothing, otherwise rewriting an
  // untouched profile would alter its file.
  EXPECT_EQ(to_pretty(from_text<ProfileDef>(file)), file);
  EXPECT_EQ(to_compact(p),
            R"({"id":"p1","label":"Work","provider":"moonshot","auth_mode":"api_key","credentials":{}})");
}

TEST(ProfileDef, FullProfileRoundTripsByteForByteInCanonicalOrder) {
  // Members and map keys out of order, unknown members, defaults spelled out.
  const char* input = R"({
    "connections": {"codex": {"selectedApiType": "openai-chat"}, "claude": {"bridge": {"openai-chat": {"enabled": true}}}},
    "provider_settings": {"deepseek": {"thinking": false, "replay_reasoning_content": true}},
    "use_settings_proxy": true,
    "api_configs": {
      "openai-responses": {"enabled": false},
      "anthropic": {
        "models": [{"id": "m2", "enabled": false, "custom": true}, {"id": "m1", "enabled": true, "custom": false, "capabilities": {}}],
        "headers": [{"name": " X-A ", "value": " v ", "enabled": true, "locked": true}],
        "capabilities": {},
        "reasoning_effort": "high",
        "model": " m1 ",
        "append_v1_path": false,
        "base_url": "",
        "endpoint_id": "api-cn",
        "enabled": true,
        "baseUrl": "ignored"
      }
    },
    "credentials": {"z": "1", "a": "2", "a": "3"},
    "auth_mode": {"google_oauth": null},
    "provider": "gemini", "label": "L", "id": "p", "Label": "ignored", "authMode": "ignored"
  })";
  auto p = from_text<ProfileDef>(input);
  // The input spells the mode as a map with one key and a null value. That form is accepted on
  // reading, and the writer always turns it into the plain string.
  EXPECT_EQ(p.auth_mode, AuthMode::GoogleOauth);
  // A repeated key in a map is allowed and the last value wins, so "a" is "3" and not "2". A
  // repeated member of a record is a fault instead.
  EXPECT_EQ(p.credentials.at("a"), "3");
  const auto& a = p.api_configs.at("anthropic");
  // An empty base_url is present, not absent, and is written back as "". The blanks around the
  // model name survive as well: reading trims nothing.
  EXPECT_EQ(*a.base_url, "");
  EXPECT_EQ(*a.model, " m1 ");
  // Here capabilities is optional, so an empty object differs from no object and has to survive
  // the round trip. In a model entry the same empty object is dropped.
  ASSERT_TRUE(a.capabilities);
  EXPECT_TRUE(a.capabilities->empty());
  EXPECT_FALSE(p.api_configs.at("openai-responses").enabled);
  const std::string file = to_pretty(p);
  // Members follow the declared order and map keys are sorted, but arrays keep the order of the
  // input: m2 stays before m1. Values equal to their default disappear, such as enabled true on a
  // header or model and thinking false. The disabled openai-responses entry shrinks to {} yet
  // keeps its key.
  EXPECT_EQ(file, R"({
  "id": "p",
  "label": "L",
  "provider": "gemini",
  "auth_mode": "google_oauth",
  "credentials": {
    "a": "3",
    "z": "1"
  },
  "api_configs": {
    "anthropic": {
      "enabled": true,
      "endpoint_id": "api-cn",
      "base_url": "",
      "append_v1_path": false,
      "model": " m1 ",
      "reasoning_effort": "high",
      "capabilities": {},
      "headers": [
        {
          "name": " X-A ",
          "value": " v ",
          "locked": true
        }
      ],
      "models": [
        {
          "id": "m2",
          "enabled": false,
          "custom": true
        },
        {
          "id": "m1"
        }
      ]
    },
    "openai-responses": {}
  },
  "use_settings_proxy": true,
  "provider_settings": {
    "deepseek": {
      "replay_reasoning_content": true
    }
  },
  "connections": {
    "claude": {
      "bridge": {
        "openai-chat": {
          "enabled": true
        }
      }
    },
    "codex": {
      "selectedApiType": "openai-chat"
    }
  }
})");
  // Equality of the records shows that the values dropped from the text come back as the same
  // defaults.
  auto again = from_text<ProfileDef>(file);
  EXPECT_EQ(again, p);
  EXPECT_EQ(to_pretty(again), file);
}

TEST(ProfileDef, EmptySwitchesAndMapsAreLeftOut) {
  // Four spellings of nothing switched on, as objects and as positional arrays. Each must lead to
  // provider_settings being left out entirely, not written as {}.
  for (const char* settings : {R"({})", R"({"deepseek":{}})", R"([])", R"([[false,false]])"}) {
    auto p = from_text<ProfileDef>(
        std::string(R"({"id":"p","label":"L","provider":"x","auth_mode":"api_key",)") +
        R"("use_settings_proxy":false,"api_configs":{},"connections":{},"provider_settings":)" + settings + "}");
    EXPECT_EQ(to_compact(p), R"({"id":"p","label":"L","provider":"x","auth_mode":"api_key","credentials":{}})")
        << settings;
  }
  EXPECT_EQ(to_compact(ProviderSettings{}), "{}");
  EXPECT_EQ(to_compact(DeepSeekProviderSettings{}), "{}");
  // One switch is enough to bring the member back, and the other switch, still false, stays out.
  ProviderSettings thinking;
  thinking.deepseek.thinking = true;
  EXPECT_EQ(to_compact(thinking), R"({"deepseek":{"thinking":true}})");
}

TEST(ProfileDef, PositionalForm) {
  // A record may also be an array of its members in declared order. Trailing members with a
  // default may be missing, so the four required ones are enough.
  auto p = from_text<ProfileDef>(R"(["p","L","deepseek","api_key"])");
  EXPECT_EQ(p.provider, "deepseek");
  EXPECT_EQ(p.auth_mode, AuthMode::ApiKey);
  // Nested records take the array form too: [true] is an api config with enabled set, and [[true]]
  // is provider_settings holding deepseek with thinking set. The connection [null,{}] is empty,
  // yet reading keeps its key and writes "pi":{}.
  auto full = from_text<ProfileDef>(
      R"(["p","L","x","oauth_via_cli",{"k":"v"},{"gemini":[true]},true,[[true]],{"pi":[null,{}]}])");
  EXPECT_EQ(full.auth_mode, AuthMode::OauthViaCli);
  EXPECT_TRUE(full.api_configs.at("gemini").enabled);
  EXPECT_TRUE(full.use_settings_proxy);
  EXPECT_TRUE(full.provider_settings.deepseek.thinking);
  EXPECT_TRUE(full.connections.contains("pi"));
  EXPECT_EQ(to_compact(full),
            R"({"id":"p","label":"L","provider":"x","auth_mode":"oauth_via_cli","credentials":{"k":"v"},)"
            R"("api_configs":{"gemini":{"enabled":true}},"use_settings_proxy":true,)"
            R"("provider_settings":{"deepseek":{"thinking":true}},"connections":{"pi":{}}})");
}

TEST(ProfileDef, ErrorTextsFromJsonText) {
  // These are 37 characters, so in the cases below "auth_mode": ends at column 49 and its value
  // starts at 50. "API_KEY" with its quotes takes 50 to 58, hence column 58 for the unknown
  // variant.
  const std::string head = R"({"id":"p","label":"L","provider":"x",)";
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns count from 1 and name the last character read. A missing field is noticed at the
  // closing brace, a duplicate at the end of the second key. An unknown member is skipped but
  // still counts for depth: the object and 127 arrays make 128 levels, so the 127th bracket, at
  // column 64 + 126 = 190, is refused.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct ProfileDef at line 1 column 4"},
      {R"({"id":"p","provider":"x"})", "missing field `label` at line 1 column 25"},
      {R"({"id":"p","label":"L","provider":"x","authMode":"api_key"})",
       "missing field `auth_mode` at line 1 column 58"},
      {R"({"id":"p","id":"q"})", "duplicate field `id` at line 1 column 14"},
      {head + R"("auth_mode":"API_KEY"})",
       "unknown variant `API_KEY`, expected one of `api_key`, `oauth_via_cli`, `google_oauth` at line 1 column 58"},
      {head + R"("auth_mode":"oauth"})",
       "unknown variant `oauth`, expected one of `api_key`, `oauth_via_cli`, `google_oauth` at line 1 column 56"},
      {head + R"("auth_mode":null})", "expected value at line 1 column 50"},
      {head + R"("auth_mode":7})", "expected value at line 1 column 50"},
      {head + R"("auth_mode":{}})", "expected value at line 1 column 51"},
      {head + R"("auth_mode":{"api_key":5}})", "invalid type: integer `5`, expected unit at line 1 column 61"},
      {head + R"("auth_mode":{"api_key":null,"x":null}})", "expected value at line 1 column 64"},
      {head + R"("auth_mode":"api_key","credentials":{},"credentials":{}})",
       "duplicate field `credentials` at line 1 column 89"},
      {head + R"("auth_mode":"api_key","credentials":null})", "invalid type: null, expected a map at line 1 column 77"},
      {head + R"("auth_mode":"api_key","credentials":{"a":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 79"},
      {head + R"("auth_mode":"api_key","use_settings_proxy":null})",
       "invalid type: null, expected a boolean at line 1 column 84"},
      {head + R"("auth_mode":"api_key","provider_settings":null})",
       "invalid type: null, expected struct ProviderSettings at line 1 column 83"},
      {head + R"("auth_mode":"api_key","provider_settings":{"deepseek":"on"}})",
       "invalid type: string \"on\", expected struct DeepSeekProviderSettings at line 1 column 95"},
      {head + R"("auth_mode":"api_key","api_configs":[]})",
       "invalid type: sequence, expected a map at line 1 column 73"},
      {head + R"("auth_mode":"api_key","api_configs":{"gemini":{"model":"a","model":"b"}}})",
       "duplicate field `model` at line 1 column 103"},
      {R"(["p","L","x"])", "invalid length 3, expected struct ProfileDef with 9 elements at line 1 column 12"},
      {R"(["p","L","x","api_key",{},{},false,{},{},1])", "trailing characters at line 1 column 42"},
      {head + R"("auth_mode":"api_key"} {})", "trailing characters at line 1 column 61"},
      {head + R"("auth_mode":"api_key")", "EOF while parsing an object at line 1 column 58"},
      {head + R"("auth_mode":"api_key","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 190"},
  };
  // The input is printed on failure, since the expected messages of several cases look alike.
  for (const auto& c : cases) EXPECT_EQ(error_of<ProfileDef>(c.text, Text), c.error) << c.text;
}

TEST(ProfileDef, AuthModeFromParsedValues) {
  const std::string head = R"({"id":"p","label":"L","provider":"x",)";
  // The map form is accepted from a parsed tree as well as from text.
  EXPECT_EQ(from_value<ProfileDef>(common::Json::parse(head + R"("auth_mode":{"api_key":null}})")).auth_mode,
            AuthMode::ApiKey);
  struct Case {
    std::string auth_mode;
    std::string error;
  };
  // A parsed tree words these faults differently from text. Null, a number or an array gives
  // "expected value" or nothing more specific in text, but is named by its type here, and a map
  // with no key or two keys is refused as a whole.
  const Case cases[] = {
      {"null", "invalid type: null, expected string or map"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"api_key":null,"google_oauth":null})", "invalid value: map, expected map with a single key"},
      {R"({"api_key":true})", "invalid type: boolean `true`, expected unit"},
      {R"("Api_Key")", "unknown variant `Api_Key`, expected one of `api_key`, `oauth_via_cli`, `google_oauth`"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of<ProfileDef>(head + R"("auth_mode":)" + c.auth_mode + "}", Value), c.error) << c.auth_mode;
}

TEST(ProfileApiConfig, SparseFormsAndDefaults) {
  struct Case {
    std::string input;
    std::string written;
  };
  // Null counts as absent for the optional members. A false append_v1_path is written because it
  // differs from an unset one, while enabled defaults to false here and vanishes. A capability
  // that is false is dropped from its object, but the object itself stays as {}. The unknown
  // member x may even be repeated.
  const Case cases[] = {
      {"{}", "{}"},
      {"[]", "{}"},
      {R"({"enabled":true})", R"({"enabled":true})"},
      {R"({"enabled":false,"headers":[],"models":[]})", "{}"},
      {R"({"endpoint_id":null,"base_url":null,"append_v1_path":null,"model":null,"reasoning_effort":null,"capabilities":null})",
       "{}"},
      {R"({"append_v1_path":false})", R"({"append_v1_path":false})"},
      {R"({"capabilities":{"image_input":false}})", R"({"capabilities":{}})"},
      {R"({"capabilities":{"web_search":true,"image_input":true}})",
       R"({"capabilities":{"image_input":true,"web_search":true}})"},
      {"[true]", R"({"enabled":true})"},
      {R"([true,null,"http://h"])", R"({"enabled":true,"base_url":"http://h"})"},
      {R"({"baseUrl":"x","model":"m","x":1,"x":2})", R"({"model":"m"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(from_text<ProfileApiConfig>(c.input)), c.written) << c.input;
}

TEST(ProfileApiConfig, MapKeysAreTakenAsTheyStand) {
  // The keys are not checked against known api kinds: "Anthropic" and "anthropic" are two entries.
  // The second "gemini" replaces the first one whole.
  auto p = from_text<ProfileDef>(
      R"({"id":"p","label":"L","provider":"x","auth_mode":"api_key","api_configs":)"
      R"({"openai-responses":{},"gemini":{"model":"a"},"Anthropic":{},"anthropic":{},"gemini":{"model":"b"}}})");
  std::vector<std::string> keys;
  for (const auto& [key, config] : p.api_configs) keys.push_back(key);
  // Keys sort by byte value, so upper case comes before lower case.
  EXPECT_EQ(keys, (std::vector<std::string>{"Anthropic", "anthropic", "gemini", "openai-responses"}));
  EXPECT_EQ(*p.api_configs.at("gemini").model, "b");
}

TEST(ProfileModelConfig, SparseFormsAndPositionalForm) {
  struct Case {
    std::string input;
    std::string written;
  };
  // Here enabled defaults to true, the reverse of an api config, so false is the value that gets
  // written. A context_window of 0 is kept, being different from unset. 18446744073709551615 is
  // 2^64 - 1, the largest u64; a detour through a double could not preserve it. An empty id is
  // accepted on reading.
  const Case cases[] = {
      {R"({"id":"m"})", R"({"id":"m"})"},
      {R"({"id":"m","enabled":true,"custom":false,"capabilities":{}})", R"({"id":"m"})"},
      {R"({"id":"m","capabilities":{"image_input":false}})", R"({"id":"m"})"},
      {R"({"id":"m","enabled":false})", R"({"id":"m","enabled":false})"},
      {R"({"id":"m","label":null,"context_window":null,"contextWindow":5})", R"({"id":"m"})"},
      {R"({"id":"","context_window":0})", R"({"id":"","context_window":0})"},
      {R"({"id":"m","context_window":18446744073709551615})", R"({"id":"m","context_window":18446744073709551615})"},
      {R"(["m"])", R"({"id":"m"})"},
      {R"(["m","M",false,5,[false,true],true])",
       R"({"id":"m","label":"M","enabled":false,"context_window":5,"capabilities":{"file_input":true},"custom":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(from_text<ProfileModelConfig>(c.input)), c.written) << c.input;
}

TEST(ProfileHeaderConfig, SparseFormsAndPositionalForm) {
  struct Case {
    std::string input;
    std::string written;
  };
  // Enabled defaults to true and locked to false, so each is written just when it differs. Blanks
  // in name and value are kept as they stand.
  const Case cases[] = {
      {R"({"name":" N ","value":" v "})", R"({"name":" N ","value":" v "})"},
      {R"({"name":"N","value":"v","locked":true})", R"({"name":"N","value":"v","locked":true})"},
      {R"({"name":"N","value":"v","enabled":false,"locked":false})", R"({"name":"N","value":"v","enabled":false})"},
      {R"(["N","v"])", R"({"name":"N","value":"v"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_compact(from_text<ProfileHeaderConfig>(c.input)), c.written) << c.input;
}

TEST(ProfileEntries, ErrorTextsFromJsonText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Null is refused for capabilities, which is not optional in a model entry, and likewise for
  // enabled. A context_window must be written as an integer: 1e2 is a whole number but is read as
  // the floating point 100.0 and rejected. In an array the first surplus element is the fault, so
  // the seventh element is reported at column 30.
  const Case cases[] = {
      {R"({"label":"x"})", "missing field `id` at line 1 column 13"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {"[]", "invalid length 0, expected struct ProfileModelConfig with 6 elements at line 1 column 1"},
      {R"(["a",null,true,null,[],false,1])", "trailing characters at line 1 column 30"},
      {R"({"id":"a","capabilities":null})",
       "invalid type: null, expected struct ContentCapabilities at line 1 column 29"},
      {R"({"id":"a","capabilities":[true,true,true,true]})", "trailing characters at line 1 column 42"},
      {R"({"id":"a","enabled":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 26"},
      {R"({"id":"a","enabled":null})", "invalid type: null, expected a boolean at line 1 column 24"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","context_window":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 29"},
      {R"({"id":"a","context_window":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 30"},
      {R"({"id":"a","context_window":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 30"},
      {R"({"id":"a","context_window":"5"})", "invalid type: string \"5\", expected u64 at line 1 column 30"},
      {R"("m")", "invalid type: string \"m\", expected struct ProfileModelConfig at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ProfileModelConfig>(c.text, Text), c.error) << c.text;

  // With both required members missing, the one declared first is named.
  EXPECT_EQ(error_of<ProfileHeaderConfig>("{}", Text), "missing field `name` at line 1 column 2");
  EXPECT_EQ(error_of<ProfileHeaderConfig>(R"({"name":"n"})", Text), "missing field `value` at line 1 column 12");
  EXPECT_EQ(error_of<ProfileHeaderConfig>(R"(["n"])", Text),
            "invalid length 1, expected struct ProfileHeaderConfig with 4 elements at line 1 column 4");
  // An api config has nine members, so the tenth element, at column 44, is the surplus one.
  EXPECT_EQ(error_of<ProfileApiConfig>("[false,null,null,null,null,null,null,[],[],1]", Text),
            "trailing characters at line 1 column 44");
  // Unlike the optional members, a list cannot be null; it has to be left out or be an array.
  EXPECT_EQ(error_of<ProfileApiConfig>(R"({"models":null})", Text),
            "invalid type: null, expected a sequence at line 1 column 14");
  EXPECT_EQ(error_of<ProfileApiConfig>("5", Text),
            "invalid type: integer `5`, expected struct ProfileApiConfig at line 1 column 1");
}

TEST(ProfileEntries, SameFaultsFromParsedValuesCarryNoPosition) {
  EXPECT_EQ(error_of<ProfileModelConfig>(R"({"label":"x"})", Value), "missing field `id`");
  EXPECT_EQ(error_of<ProfileModelConfig>("[]", Value),
            "invalid length 0, expected struct ProfileModelConfig with 6 elements");
  // The whole array is known here, so the message gives its full length of 7. From text the reader
  // stops at the first surplus element and speaks of trailing characters.
  EXPECT_EQ(error_of<ProfileModelConfig>(R"(["a",null,true,null,[],false,1])", Value),
            "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(error_of<ProfileModelConfig>(R"({"id":"a","capabilities":[true,true,true,true]})", Value),
            "invalid length 4, expected fewer elements in array");
  EXPECT_EQ(error_of<ProfileApiConfig>("[false,null,null,null,null,null,null,[],[],1]", Value),
            "invalid length 10, expected fewer elements in array");
  EXPECT_EQ(
      error_of<ProfileDef>(R"({"id":"p","label":"L","provider":"x","auth_mode":"api_key","api_configs":null})", Value),
      "invalid type: null, expected a map");
}

TEST(ProfileDef, RequestBodyFaultsNameTheFailingMember) {
  const std::string head = R"({"id":"p","label":"L","provider":"x","auth_mode":"api_key","api_configs":)";
  struct Case {
    std::string configs;
    std::string error;
  };
  // The path names the innermost member that was being read, with array indexes from 0, so the
  // third model is models[2]. A missing or duplicate member is charged to the object around it:
  // the repeated model is reported at api_configs.gemini. Columns still count from the start of
  // the body.
  const Case cases[] = {
      {R"({"anthropic":{"models":[{"id":"a"},{"id":"b"},{"label":"c"}]}})",
       "api_configs.anthropic.models[2]: missing field `id` at line 1 column 132"},
      {R"({"gemini":{"enabled":1}})",
       "api_configs.gemini.enabled: invalid type: integer `1`, expected a boolean at line 1 column 95"},
      {R"({"openai-chat":{"headers":"x"}})",
       "api_configs.openai-chat.headers: invalid type: string \"x\", expected a sequence at line 1 column 102"},
      {R"({"gemini":{"models":[{"id":"a","enabled":"no"}]}})",
       "api_configs.gemini.models[0].enabled: invalid type: string \"no\", expected a boolean at line 1 column 118"},
      {R"({"gemini":{"headers":[["n"]]}})",
       "api_configs.gemini.headers[0]: invalid length 1, expected struct ProfileHeaderConfig with 4 elements at line 1 "
       "column 99"},
      {R"({"gemini":{"model":"a","model":"b"}})", "api_configs.gemini: duplicate field `model` at line 1 column 103"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ProfileDef>(head + c.configs + "}", Body), c.error) << c.configs;

  EXPECT_EQ(
      error_of<ProfileDef>(
          R"({"id":"p","label":"L","provider":"x","auth_mode":"api_key","provider_settings":{"deepseek":{"thinking":1}}})",
          Body),
      "provider_settings.deepseek.thinking: invalid type: integer `1`, expected a boolean at line 1 column 104");
  EXPECT_EQ(error_of<ProfileDef>(R"({"id":"p","label":"L","provider":"x","auth_mode":"sso"})", Body),
            "auth_mode: unknown variant `sso`, expected one of `api_key`, `oauth_via_cli`, `google_oauth` at line 1 "
            "column 54");
  // A fault in the outermost object has no path, so the message begins without a prefix.
  EXPECT_EQ(error_of<ProfileDef>(R"({"id":"p"})", Body), "missing field `label` at line 1 column 10");
}

TEST(ProfileDef, MaskedFormHidesCredentialValuesOnly) {
  // One credential is filled and one is empty, because the mask treats them differently:
  // "sk-secret" becomes eight asterisks, which is not its length of nine, and the empty value
  // stays empty, so a reader can still tell that it is unset. Credential names and all other
  // members come out as usual.
  auto p = from_text<ProfileDef>(
      R"({"id":"p","label":"L","provider":"gemini","auth_mode":"google_oauth",)"
      R"("credentials":{"api_key":"sk-secret","google_cloud_project":""},"api_configs":{"gemini":{"enabled":true}}})");
  EXPECT_EQ(
      common::json::compact(write_masked(p)),
      R"({"id":"p","label":"L","provider":"gemini","auth_mode":"google_oauth",)"
      R"("credentials":{"api_key":"********","google_cloud_project":""},"api_configs":{"gemini":{"enabled":true}}})");
  // The owner's reply form is unchanged.
  EXPECT_NE(to_compact(p).find("sk-secret"), std::string::npos);
}

TEST(ProfileDef, ControlCharactersInTemplateFieldsAreFound) {
  // Parses the configs first, so a JSON escape such as \n in the raw literal reaches the check as
  // a real line feed. The result is the first fault as text, or nullopt when there is none.
  auto with = [](std::string configs) {
    return control_character_fault(from_text<ProfileDef>(
        R"({"id":"p","label":"L","provider":"x","auth_mode":"api_key","api_configs":)" + configs + "}"));
  };
  // Letters outside ASCII, blanks and brackets are allowed; the check is about control characters
  // and not about an ASCII-only rule.
  EXPECT_EQ(with(R"({"openai-chat":{"model":"gpt \u00e9 [1m]","base_url":"https://h/v1","reasoning_effort":"high"}})"),
            std::nullopt);
  EXPECT_EQ(with(R"({"openai-chat":{"model":"m\"\n[model_providers.evil]"}})"),
            "api_configs.openai-chat.model must not contain control characters");
  EXPECT_EQ(with(R"({"gemini":{"base_url":"https://h\r"}})"),
            "api_configs.gemini.base_url must not contain control characters");
  // U+007F counts as a control character although it lies above the range below U+0020.
  EXPECT_EQ(with(R"({"gemini":{"reasoning_effort":"\u007f"}})"),
            "api_configs.gemini.reasoning_effort must not contain control characters");
  // Model ids inside the list are searched too, and the index shows which entry failed: "ok" is 0,
  // the one with the tab is 1.
  EXPECT_EQ(with(R"({"gemini":{"models":[{"id":"ok"},{"id":"a\tb"}]}})"),
            "api_configs.gemini.models[1].id must not contain control characters");
}

}  // namespace

}  // namespace common::profiles::schema
