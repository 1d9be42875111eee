/*
 * Checks how the bridge reaches a provider: which URL a request goes to, which credentials go with
 * it, and what is reported when either cannot be settled. The endpoint tests store a profile, look
 * it up again by id and api kind, and build the URL from the endpoint found and the request body.
 * The header tests run a caller's fields through apply_upstream_auth and flatten the resulting
 * headers into one "name=value;" string, so the order of the headers is checked along with their
 * values. The rest covers error bodies and recording metadata, waits after a rate limit, and the
 * envelope for Code Assist requests.
 */
#include "server/web_server/api_bridge/endpoint.hpp"

#include "common/auth/token.hpp"

#include "server/web_server/api_bridge/caller.hpp"
#include "server/web_server/api_bridge/errors.hpp"
#include "server/web_server/api_bridge/google_code_assist.hpp"
#include "server/web_server/api_bridge/upstream.hpp"
#include "support/result.hpp"
#include "support/temp_home.hpp"
#include "tests/server/api_bridge/profiles.hpp"

#include <gtest/gtest.h>

namespace {

namespace api_bridge = server::web_server::api_bridge;
using api_bridge::ApiKind;
using common::Json;

// Tests that store profiles or change the environment use this fixture; those that work only on
// values passed in are plain tests.
class BridgeEndpoint : public hm_test::TempHomeTest {};

// Looks up an endpoint that the test expects to exist. ADD_FAILURE is used because a fatal gtest
// assertion cannot stand in a function that returns a value; it records the reason before value()
// is asked for.
api_bridge::UpstreamEndpoint resolved(const std::string& id, const std::string& kind) {
  auto got = api_bridge::upstream_endpoint(id, kind);
  if (!got) ADD_FAILURE() << got.error().message();
  return got.value();
}

// A refusal is turned into text beginning with "error ", so that one table column can hold both
// URLs and messages.
std::string url_of(const api_bridge::UpstreamEndpoint& endpoint, const Json& body) {
  auto got = api_bridge::resolve_upstream_route(endpoint, body);
  if (!got) return "error " + got.error().message();
  return got->url;
}

TEST_F(BridgeEndpoint, UrlsPutInV1OnlyWhereTheBaseHasNoVersion) {
  struct Case {
    std::string kind, base;
    // Left empty for the Gemini rows, whose version is put in without this setting.
    std::optional<bool> append_v1;
    Json body;
    std::string url;
  };
  // A last path segment such as v1, v2beta or v4 counts as a version and nothing is added, while
  // "version" does not and gets /v1 after it. Gemini adds v1beta instead. There __hm_stream
  // outranks stream, so false beside true gives generateContent, and the string "true" does not
  // ask for a stream. A models/ prefix is not doubled. A model name with a colon is refused, and a
  // __hm_model that is not a string is refused even when model holds a usable name.
  const std::vector<Case> cases{
      {"openai-chat", "http://h/api/v1/", true, {{"stream", true}}, "http://h/api/v1/chat/completions"},
      {"openai-chat", "http://h/api", true, Json::object(), "http://h/api/v1/chat/completions"},
      {"openai-chat", "http://h/api", false, Json::object(), "http://h/api/chat/completions"},
      {"openai-responses", "http://h/x/v2beta", true, Json::object(), "http://h/x/v2beta/responses"},
      {"anthropic", "http://h/x/v4", true, Json::object(), "http://h/x/v4/messages"},
      {"anthropic", "http://h/x/version", true, Json::object(), "http://h/x/version/v1/messages"},
      {"anthropic", "http://h", true, Json::object(), "http://h/v1/messages"},
      {"gemini",
       "http://h",
       std::nullopt,
       {{"__hm_model", "m1"}, {"__hm_stream", true}},
       "http://h/v1beta/models/m1:streamGenerateContent?alt=sse"},
      {"gemini", "http://h/v1/", std::nullopt, {{"__hm_model", "models/m1"}}, "http://h/v1/models/m1:generateContent"},
      {"gemini",
       "http://h",
       std::nullopt,
       {{"__hm_model", "m1"}, {"__hm_stream", false}, {"stream", true}},
       "http://h/v1beta/models/m1:generateContent"},
      {"gemini",
       "http://h",
       std::nullopt,
       {{"__hm_model", "m1"}, {"stream", "true"}},
       "http://h/v1beta/models/m1:generateContent"},
      {"gemini",
       "http://h",
       std::nullopt,
       {{"__hm_model", "models/a:b"}},
       "error Gemini upstream request is missing route model metadata"},
      {"gemini",
       "http://h",
       std::nullopt,
       {{"__hm_model", 7}, {"model", "m1"}},
       "error Gemini upstream request is missing route model metadata"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each row stores a profile under its own id, p0, p1 and so on, so no row reads the settings
    // of another.
    auto profile = hm_test::bridge_profile("p" + std::to_string(i), hm_test::provider_for(c.kind), c.kind, c.base);
    // This has to be set before the profile is stored, because the endpoint is looked up by id
    // from what was stored.
    profile.api_configs[c.kind].append_v1_path = c.append_v1;
    hm_test::store_profile(profile);
    EXPECT_EQ(url_of(resolved(profile.id, c.kind), c.body), c.url) << i;
  }
}

TEST_F(BridgeEndpoint, CodeAssistUrlsCarryNoModel) {
  auto profile = hm_test::bridge_profile("g1", "gemini", "gemini", "http://h/ca/");
  // This endpoint id is what makes the resolved endpoint a Code Assist one; provider and api kind
  // are the same as for plain Gemini.
  profile.api_configs["gemini"].endpoint_id = "google-accounts";
  hm_test::store_profile(profile);
  auto endpoint = resolved("g1", "gemini");
  EXPECT_TRUE(endpoint.code_assist);
  // The model is given in the body but does not show in the URL: for Code Assist it travels in the
  // envelope, which the last test checks. The slash at the end of the base is not doubled.
  EXPECT_EQ(url_of(endpoint, Json{{"__hm_model", "m1"}, {"__hm_stream", true}}),
            "http://h/ca/v1internal:streamGenerateContent?alt=sse");
  // Without a stream flag the request is taken as one that wants the whole answer.
  EXPECT_EQ(url_of(endpoint, Json{{"__hm_model", "m1"}}), "http://h/ca/v1internal:generateContent");
}

TEST_F(BridgeEndpoint, EndpointErrorsSayWhatIsMissing) {
  hm_test::store_profile(hm_test::bridge_profile("c1", "custom", "openai-chat", "http://h"));
  hm_test::store_profile(hm_test::bridge_profile("u1", "nobody", "openai-chat", "http://h"));
  // A base made only of slashes has nothing left once they are trimmed, so it counts as no base at
  // all.
  hm_test::store_profile(hm_test::bridge_profile("e1", "custom", "openai-chat", "///"));
  auto ep = hm_test::bridge_profile("d1", "deepseek", "openai-chat", "http://h");
  // The provider is known here and only the endpoint id is not, which sets this case apart from
  // the unknown provider of u1.
  ep.api_configs["openai-chat"].endpoint_id = "nowhere";
  hm_test::store_profile(ep);
  struct Case {
    std::string id, kind;
    int status;
    std::string message;
  };
  // Only a profile that cannot be found gives 404; the other failures are 400. Api kinds are
  // matched exactly, so "Anthropic" with a capital is unsupported. An id shaped like a path gets
  // the same answer as an unknown one.
  const std::vector<Case> cases{
      {"c1", "openai", 400, "unsupported bridge target api kind 'openai'"},
      {"c1", "Anthropic", 400, "unsupported bridge target api kind 'Anthropic'"},
      {"missing", "openai-chat", 404, "profile 'missing' not found"},
      {"../x", "openai-chat", 404, "profile '../x' not found"},
      {"c1", "anthropic", 400, "profile 'c1' does not expose api kind 'anthropic'"},
      {"u1", "openai-chat", 400, "unknown provider 'nobody'"},
      {"d1", "openai-chat", 400, "provider 'deepseek' does not expose api kind 'openai-chat' endpoint_id 'nowhere'"},
      {"e1", "openai-chat", 400, "profile 'e1' has no base URL for api kind 'openai-chat'"},
  };
  for (const auto& c : cases) {
    auto got = api_bridge::upstream_endpoint(c.id, c.kind);
    // The error must be a Refusal, since that is what carries the HTTP status. The pointer is null
    // for a success or another kind of error, so the check below has to stop the test before it is
    // used.
    const auto* failed = hm_test::error_as<server::http::Refusal>(got);
    ASSERT_NE(failed, nullptr) << c.message;
    EXPECT_EQ(static_cast<int>(failed->status()), c.status) << c.message;
    EXPECT_EQ(failed->message(), c.message);
  }
}

TEST(BridgeErrors, BodyMetadataAndRedaction) {
  // An empty message still yields the full error shape, with its type.
  EXPECT_EQ(common::json::compact(api_bridge::json_error_body("")),
            R"({"error":{"message":"","type":"hollowmere_bridge_error"}})");
  // Quotes, backslashes, newlines and bytes of UTF-8 have to come through as the same value,
  // whatever escaping the written text needs.
  EXPECT_EQ(api_bridge::json_error_body("a\"b\\\n\xC3\xA9")["error"]["message"], "a\"b\\\n\xC3\xA9");
  // With no route and most values absent, the record leaves their members out instead of writing
  // null.
  auto start = api_bridge::bridge_record_metadata("p", std::nullopt, std::nullopt, "gemini",
                                                  api_bridge::BridgeProtocol::Anthropic, std::nullopt, nullptr, false);
  EXPECT_EQ(common::json::compact(server::web_server::bridge_recording::write_record(start)),
            R"({"profileId":"p","targetApiType":"gemini","clientProtocol":"anthropic","passthrough":false})");
  // The route's URL carries a user, a password and a key in the query, which must not reach the
  // record.
  api_bridge::RouteSummary route{"https://u:secret@h/v1/chat/completions?key=k#frag", std::nullopt, true};
  auto routed =
      api_bridge::bridge_record_metadata("p", "s", std::nullopt, "openai-chat", api_bridge::BridgeProtocol::OpenAiChat,
                                         api_bridge::BridgeProtocol::OpenAiChat, &route, true);
  // The user part and the query are gone, while host, path and fragment remain.
  EXPECT_EQ(routed.upstream_url, "https://h/v1/chat/completions#frag");
  // The stream flag comes from the route. The model was given neither there nor as an argument, so
  // it stays unset.
  EXPECT_EQ(routed.stream, true);
  EXPECT_FALSE(routed.model);
  // Text that cannot be read as a URL comes back as it was.
  EXPECT_EQ(api_bridge::redacted_url("not a url"), "not a url");
}

// What the fake sees is the table of the upstream request format; these
// cases add what a fake cannot tell apart (skip, trimming, placeholders).
TEST(BridgeAuth, HeaderRules) {
  // Runs one set of inputs through apply_upstream_auth on an empty request and returns the headers
  // it added, in their order.
  auto headers_of = [](ApiKind kind, bool bearer, bool skip, std::vector<std::pair<std::string, std::string>> caller,
                       std::optional<std::string> key, bool forwardable) {
    server::http::Fields fields;
    for (auto& [n, v] : caller) fields.insert(n, v);
    server::http::client::Request request;
    api_bridge::apply_upstream_auth(request, kind, bearer, skip, fields, key, forwardable);
    std::string out;
    for (auto& [n, v] : request.headers) out += n + "=" + v + ";";
    return out;
  };
  // The profile's key is trimmed and goes into x-api-key. The version header is added because the
  // caller sent none.
  EXPECT_EQ(headers_of(ApiKind::Anthropic, false, false, {}, " k1 ", false),
            "x-api-key=k1;anthropic-version=2023-06-01;");
  // With bearer set the same key moves to Authorization, and x-api-key is not sent as well.
  EXPECT_EQ(headers_of(ApiKind::Anthropic, true, false, {}, "k1", false),
            "Authorization=Bearer k1;anthropic-version=2023-06-01;");
  // Skipping leaves out the key but not the version header, and the caller's own version takes the
  // place of the default.
  EXPECT_EQ(headers_of(ApiKind::Anthropic, false, true, {{"anthropic-version", "2024-01-01"}}, "k1", false),
            "anthropic-version=2024-01-01;");
  // The caller's Authorization holds bytes outside ASCII and cannot be used, so its x-api-key is
  // tried next and sent as a bearer token.
  EXPECT_EQ(headers_of(ApiKind::OpenAiChat, false, false, {{"authorization", "Bearer \xC3\xA9"}, {"x-api-key", "ck"}},
                       std::nullopt, true),
            "Authorization=Bearer ck;");
  // A blank profile key counts as no key, so the caller's headers are looked at. Its empty
  // Authorization is passed on as it stands.
  EXPECT_EQ(headers_of(ApiKind::Gemini, false, false, {{"authorization", ""}}, "  ", true), "Authorization=;");

  common::profiles::schema::ProfileDef profile;
  profile.credentials["api_key"] = "sk";
  // The placeholder is matched with its exact case and replaced wherever it occurs: $APIKEY stays,
  // and two in a row give "sksk".
  auto rendered =
      api_bridge::render_bridge_headers({{"X-Auth", "Bearer $apiKey"}, {"Other", "$APIKEY $apiKey$apiKey"}}, profile);
  EXPECT_EQ(rendered["X-Auth"], "Bearer sk");
  EXPECT_EQ(rendered["Other"], "$APIKEY sksk");
  // With no key to put in, the placeholder becomes empty text and the words around it stay.
  EXPECT_EQ(api_bridge::render_profile_secret_placeholders("Bearer $apiKey", {}), "Bearer ");
  // Names are trimmed and compared without regard to case, and an empty value still counts as
  // present. The whole name has to match, so x-api-key2 does not.
  EXPECT_TRUE(api_bridge::has_auth_header({{" Authorization ", ""}}));
  EXPECT_TRUE(api_bridge::has_auth_header({{"X-API-KEY", "v"}}));
  EXPECT_FALSE(api_bridge::has_auth_header({{"x-api-key2", "v"}}));
}

// The service's own tokens stay here whichever header brings them, the key
// header, the Authorization header or both, and a caller's own key still
// goes with either kind of provider.
TEST(BridgeAuth, TheServicesTokensStayWhicheverHeaderBringsThem) {
  const common::auth::token::AuthToken service("s-token-0123456789abcdef0123456789abcdef");
  const common::auth::token::AuthToken bridge("b-token-0123456789abcdef0123456789abcdef");
  // Both tokens are passed to each call, so a case may bring either one in any header.
  const common::auth::token::AuthToken* withheld[] = {&service, &bridge};
  const std::string s = service.value();
  const std::string b = bridge.value();
  struct Case {
    ApiKind kind;
    std::vector<std::pair<std::string, std::string>> caller;
    std::string sent;
  };
  // A token is recognised after "Bearer" in any case, with extra spaces, or with no scheme at all.
  // When one header brings a token, a key in the other is still used: a token in Authorization
  // beside x-api-key "ck" sends Bearer ck. For Anthropic a caller's bearer key normally fills
  // x-api-key too, but when x-api-key held a token only Authorization is sent.
  const std::vector<Case> cases{
      {ApiKind::OpenAiChat, {{"authorization", "Bearer " + s}}, ""},
      {ApiKind::OpenAiChat, {{"authorization", "bearer  " + b + " "}}, ""},
      {ApiKind::OpenAiChat, {{"authorization", b}}, ""},
      {ApiKind::OpenAiChat, {{"authorization", "Bearer " + b}, {"x-api-key", "ck"}}, "Authorization=Bearer ck;"},
      {ApiKind::OpenAiChat, {{"authorization", "Bearer ck"}, {"x-api-key", s}}, "Authorization=Bearer ck;"},
      {ApiKind::OpenAiChat, {{"authorization", "Bearer " + s}, {"x-api-key", b}}, ""},
      {ApiKind::OpenAiChat, {{"authorization", "Bearer ck"}}, "Authorization=Bearer ck;"},
      {ApiKind::Anthropic, {{"authorization", "Bearer " + b}}, "anthropic-version=2023-06-01;"},
      {ApiKind::Anthropic,
       {{"authorization", "Bearer ck"}},
       "x-api-key=ck;Authorization=Bearer ck;anthropic-version=2023-06-01;"},
      {ApiKind::Anthropic,
       {{"x-api-key", s}, {"authorization", "Bearer ck"}},
       "Authorization=Bearer ck;anthropic-version=2023-06-01;"},
      {ApiKind::Gemini, {{"x-goog-api-key", b}, {"authorization", "Bearer " + b}}, ""},
      {ApiKind::Gemini, {{"x-goog-api-key", "gk"}, {"authorization", "Bearer " + s}}, "x-goog-api-key=gk;"},
  };
  for (const auto& c : cases) {
    server::http::Fields fields;
    for (const auto& [n, v] : c.caller) fields.insert(n, v);
    server::http::client::Request request;
    // No profile key is given and forwarding is on, so anything sent must have come from the
    // caller's headers.
    api_bridge::apply_upstream_auth(request, c.kind, false, false, fields, std::nullopt, true, withheld);
    std::string sent;
    for (const auto& [n, v] : request.headers) sent += n + "=" + v + ";";
    EXPECT_EQ(sent, c.sent) << c.caller.front().second;
  }
}

// A header value is visible when every byte is a tab or printable ASCII:
// each byte at each place of texts of every length up to three words, and
// one bad byte beside a good one of each kind.
TEST(BridgeCaller, VisibleTextIsTabsAndPrintableAsciiWhereverTheyStand) {
  // An empty value has no bad byte in it, so it counts as visible.
  EXPECT_TRUE(api_bridge::is_visible_text(""));
  for (std::size_t length = 1; length <= 24; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      // The counter is an int so that it can reach 256 and end the loop; an 8-bit one would wrap
      // back to 0.
      for (int byte = 0; byte < 256; ++byte) {
        // The filler is itself visible, so the result depends only on the one byte put in below.
        std::string text(length, 'v');
        text[at] = static_cast<char>(byte);
        // The int is compared here and not the char, which may be signed and would make bytes from
        // 0x80 up negative.
        const bool visible = byte == '\t' || (byte >= 0x20 && byte <= 0x7e);
        EXPECT_EQ(api_bridge::is_visible_text(text), visible) << "byte " << byte << " at " << at << " of " << length;
      }
    }
  }
  // 0x7f lies just above "~" and 0x1f just below the space, so these are the nearest bad
  // neighbours of good bytes. In a check that takes several bytes at once, a neighbour must not
  // hide them.
  for (const std::string& text : {std::string("\t ~~~~~~~\x7f"), std::string("~~~~~~~\x1f\t"),
                                  std::string(" \x80~~~~~~~~"), std::string("\t\t\t\t\t\t\t\t\xff")})
    EXPECT_FALSE(api_bridge::is_visible_text(text)) << text;
}

// Of a header given more than once the first value counts, whatever the
// case of either name and whatever lies between them; a first value that
// cannot be used is not passed over for a later one.
TEST(BridgeAuth, OfANameGivenTwiceTheFirstValueCounts) {
  struct Case {
    ApiKind kind;
    std::vector<std::pair<std::string, std::string>> caller;
    std::string sent;
  };
  // A blank first x-api-key ends the search, and neither k2 nor g1 is sent. One with a control
  // character is unusable, yet the search moves on to Authorization, still not to k2. Between
  // different names the order of the fields does not matter: for Gemini x-api-key wins over an
  // earlier x-goog-api-key. Longer names such as x-api-key2 are not taken for the key header.
  const std::vector<Case> cases{
      {ApiKind::OpenAiChat, {{"X-Api-Key", "k1"}, {"x-api-key", "k2"}}, "Authorization=Bearer k1;"},
      {ApiKind::OpenAiChat, {{"x-goog-api-key", "g1"}, {"X-GOOG-API-KEY", "g2"}}, "Authorization=Bearer g1;"},
      {ApiKind::OpenAiChat,
       {{"AUTHORIZATION", "Bearer a1"}, {"authorization", "Bearer a2"}},
       "Authorization=Bearer a1;"},
      {ApiKind::OpenAiChat, {{"x-api-key", "  "}, {"x-api-key", "k2"}, {"x-goog-api-key", "g1"}}, ""},
      {ApiKind::OpenAiChat,
       {{"x-api-key", "k\x01"}, {"x-api-key", "k2"}, {"authorization", "Bearer a1"}},
       "Authorization=Bearer a1;"},
      {ApiKind::OpenAiChat,
       {{"x-api-key2", "k9"}, {"x-goog-api-key-", "g9"}, {"authorization", "Bearer a1"}},
       "Authorization=Bearer a1;"},
      {ApiKind::Anthropic,
       {{"authorization", "Bearer \x01"}, {"Authorization", "Bearer a2"}},
       "anthropic-version=2023-06-01;"},
      {ApiKind::Anthropic,
       {{"x-api-key", "k1"},
        {"Authorization", "Bearer a1"},
        {"other", "o"},
        {"x-api-key", "k2"},
        {"authorization", "Bearer a2"}},
       "x-api-key=k1;Authorization=Bearer a1;anthropic-version=2023-06-01;"},
      {ApiKind::Gemini, {{"other", "o"}, {"x-goog-api-key", "g1"}, {"x-API-key", "k1"}}, "x-goog-api-key=k1;"},
  };
  for (const auto& c : cases) {
    server::http::Fields fields;
    for (const auto& [n, v] : c.caller) fields.insert(n, v);
    server::http::client::Request request;
    // Without a profile key the caller's headers alone decide the outcome.
    api_bridge::apply_upstream_auth(request, c.kind, false, false, fields, std::nullopt, true);
    std::string sent;
    for (const auto& [n, v] : request.headers) sent += n + "=" + v + ";";
    EXPECT_EQ(sent, c.sent) << c.caller.front().first << "=" << c.caller.front().second;
  }
}

TEST(BridgeRetry, RetryAfterAndContentRisk) {
  using std::chrono::seconds;
  // The 7 is the fallback in seconds, chosen to differ from the values that are meant to parse, so
  // a result of 7 shows that the header was not used.
  auto delay = [](std::string value) { return api_bridge::rate_limit_retry_delay({{"Retry-After", value}}, 7); };
  EXPECT_EQ(delay("3"), seconds(3));
  // Spaces around the number and a leading plus are accepted.
  EXPECT_EQ(delay(" +3 "), seconds(3));
  // Zero is an answer of its own, meaning no wait, and must not be mistaken for a missing value.
  EXPECT_EQ(delay("0"), seconds(0));
  // Only whole seconds are read, so fractions, negative numbers and the date form fall back to the
  // default. So does the last value, whose twenty digits do not fit in 64 bits.
  for (std::string bad : {"1.5", "-1", "+", "", "Wed, 21 Oct 2015 07:28:00 GMT", "3\x80", "99999999999999999999"})
    EXPECT_EQ(delay(bad), seconds(7)) << bad;
  EXPECT_EQ(api_bridge::rate_limit_retry_delay({}, 7), seconds(7));
  // A provider's wait has no upper bound.
  EXPECT_EQ(delay("31536000000"), seconds(31536000000));

  const std::string risk = R"({"error":{"message":"Content Exists Risk","code":"x"}})";
  // Without a hint the body is not rewritten, even though its message matches.
  EXPECT_FALSE(api_bridge::enriched_content_risk_body(risk, std::nullopt));
  auto enriched = api_bridge::enriched_content_risk_body(risk, std::string(api_bridge::kWebSearchFallbackHint));
  ASSERT_TRUE(enriched);
  // The provider's error object is kept whole under upstream_error, its code "x" included, while
  // the outer message, type and code are the bridge's own.
  EXPECT_EQ(common::json::compact(*enriched),
            R"({"error":{"message":"Web search fallback failed after sending search results to the upstream model: )"
            R"(DeepSeek rejected the request with Content Exists Risk. This usually means the prompt or injected web )"
            R"(search result triggered DeepSeek content moderation.","type":"hollowmere_bridge_upstream_content_risk",)"
            R"("code":"upstream_content_risk","upstream_error":{"message":"Content Exists Risk","code":"x"}}})");
  // The message must match in full and in case, so lower case or an added "!" gives nothing. A
  // body that is not JSON gives nothing either, instead of an error.
  for (std::string other : {R"({"error":{"message":"content exists risk"}})",
                            R"({"error":{"message":"Content Exists Risk!"}})", "not json"})
    EXPECT_FALSE(api_bridge::enriched_content_risk_body(other, std::string("hint"))) << other;
}

namespace code_assist = api_bridge::google_code_assist;

TEST_F(BridgeEndpoint, CodeAssistProjectLookupAndEnvelope) {
  {
    hm_test::ScopedEnv a("GOOGLE_CLOUD_PROJECT", "env-project");
    common::profiles::schema::ProfileDef blank;
    blank.credentials["google_cloud_project"] = "   ";
    // A credential that is present but blank still outranks the environment: the result is no
    // project, not env-project.
    EXPECT_FALSE(code_assist::configured_project_id(blank));
    // With no credential in the profile, the environment variable is used.
    EXPECT_EQ(code_assist::configured_project_id({}), "env-project");
  }
  {
    hm_test::ScopedEnv a("GOOGLE_CLOUD_PROJECT", nullptr);
    hm_test::ScopedEnv b("GOOGLE_CLOUD_PROJECT_ID", " id-project ");
    // The second variable is read once the first is absent, and its value is trimmed.
    EXPECT_EQ(code_assist::configured_project_id({}), "id-project");
  }
  // The schemas put unwanted keys at several depths: on the top object, inside properties, and
  // inside the items of an array. Both spellings of the declarations key occur, and one schema is
  // a response instead of parameters.
  Json request = Json::parse(R"({"model":"x","__hm_model":"m1","__hm_stream":true,"contents":[],"tools":[
    {"function_declarations":[{"name":"f","parameters":{"type":"object","title":"T","properties":{
      "a":{"type":"string","default":"D"},
      "l":{"type":"array","items":{"type":"object","$schema":"S","properties":{"b":{"type":"integer","title":"x"}}}},
      "s":{"type":"object","properties":"bad"},
      "t":{"type":"array","items":[{"title":"kept"}]}},
      "additionalProperties":false,"required":["a"]}}]},
    {"functionDeclarations":[{"name":"g","response":{"type":"object","default":1}}]}]})");
  auto first = code_assist::wrap_generate_content_request(request, "m1", std::nullopt).value();
  auto second = code_assist::wrap_generate_content_request(request, "m1", std::string("proj")).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : first.items()) keys.push_back(k);
  // Without a project the member is left out altogether, not written as null.
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "user_prompt_id", "request"}));
  EXPECT_EQ(second["project"], "proj");
  // Two calls with the same request must not share a prompt id, so it is made anew each time.
  EXPECT_NE(first["user_prompt_id"], second["user_prompt_id"]);
  EXPECT_EQ(first["user_prompt_id"].get<std::string>().size(), 36u);
  // The model and the __hm_ members are gone from the inner request. title, default, $schema and
  // additionalProperties are dropped at each depth reached through properties and object items. In
  // "s" the properties are not an object and are removed. In "t" the items are a list, which is
  // not searched, so its title stays.
  EXPECT_EQ(common::json::compact(first["request"]),
            R"({"contents":[],"tools":[{"function_declarations":[{"name":"f","parameters":{"type":"object",)"
            R"("properties":{"a":{"type":"string"},"l":{"type":"array","items":{"type":"object","properties":)"
            R"({"b":{"type":"integer"}}}},"s":{"type":"object"},"t":{"type":"array","items":[{"title":"kept"}]}},)"
            R"("required":["a"]}}]},{"functionDeclarations":[{"name":"g","response":{"type":"object"}}]}]})");
  // Only an object can be wrapped, so an array is refused as a Refusal with its own message.
  auto refused = code_assist::wrap_generate_content_request(Json::array(), "m1", std::nullopt);
  const auto* failed = hm_test::error_as<server::http::Refusal>(refused);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message(), "Gemini Code Assist request must be a JSON object");
}

}  // namespace
