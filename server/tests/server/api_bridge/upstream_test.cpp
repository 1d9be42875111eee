// The upstream side of a bridged call against loopback stand-ins for the
// providers and for Google (their clouds cannot run here): what each one
// receives, and what the bridge's client gets back.

#include "server/web_server/api_bridge/request.hpp"

#include "common/config/store.hpp"
#include "server/web_server/api_bridge/upstream.hpp"
#include "support/async.hpp"
#include "support/fake_upstream.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "tests/server/api_bridge/profiles.hpp"

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <filesystem>

namespace {

namespace asio = boost::asio;
namespace api_bridge = server::web_server::api_bridge;
using common::Json;
using hm_test::FakeUpstream;

constexpr const char* kServiceToken = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kBridgeToken = "2222222222222222222222222222222222222222222222222222222222222222";

struct Outcome {
  int status = 0;
  std::string content_type;
  std::string body;
};

class Upstream : public hm_test::TempHomeTest {
 protected:
  Upstream() {
    std::filesystem::create_directories(data());
    settings(Json::object());
  }

  void settings(const Json& document) {
    hm_test::write_file(data() / "settings.json", document.dump());
    common::config::reload();
  }

  api_bridge::UpstreamCall call(const std::string& profile, const std::string& kind, Json body,
                                std::optional<std::string> scope = std::nullopt,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    api_bridge::UpstreamCall c;
    c.request_id = "r1";
    c.profile_id = profile;
    c.target_api_type = kind;
    c.manual_scope = std::move(scope);
    for (auto& [n, v] : headers) c.headers.insert(n, v);
    c.body = std::move(body);
    c.oauth = common::profiles::google_oauth::HttpClient(google_endpoints);
    return c;
  }

  static asio::awaitable<Outcome> forward(api_bridge::UpstreamCall c) {
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<server::web_server::AppState>();
    state->http_client = server::http::client::Client::create(executor);
    state->service_token = std::make_shared<const common::auth::token::AuthToken>(kServiceToken);
    state->bridge_token = std::make_shared<const common::auth::token::AuthToken>(kBridgeToken);
    auto outcome = co_await api_bridge::forward_upstream(state, std::move(c));
    Outcome out;
    if (auto* answer = std::get_if<server::http::Response>(&outcome)) {
      out.status = answer->result_int();
      out.content_type = std::string((*answer)[server::http::Field::content_type]);
      out.body = answer->body();
      co_return out;
    }
    auto& upstream = std::get<server::http::client::Response>(outcome);
    out.status = static_cast<int>(upstream.status());
    out.content_type = std::string(upstream.header("content-type").value_or(""));
    out.body = co_await upstream.read_all();
    co_return out;
  }

  Outcome send(api_bridge::UpstreamCall c) { return hm_test::run_async(forward(std::move(c))); }

  static std::string message_of(const Outcome& o) { return Json::parse(o.body)["error"]["message"]; }

  common::profiles::google_oauth::Endpoints google_endpoints;
};

const Json kGeminiBody = {{"__hm_model", "m1"}, {"contents", Json::array()}};

std::string path_of(const std::string& kind) {
  if (kind == "openai-responses") return "/v1/responses";
  if (kind == "openai-chat") return "/v1/chat/completions";
  if (kind == "anthropic") return "/v1/messages";
  return "/v1beta/models/m1:generateContent";
}

// The credential headers the provider received, in a fixed order.
std::string credentials_at(const hm_test::SeenRequest& seen) {
  std::string out;
  for (const char* name : {"authorization", "x-api-key", "x-goog-api-key", "anthropic-version"})
    if (auto v = seen.header(name)) out += std::string(name) + "=" + *v + ";";
  return out;
}

TEST_F(Upstream, CredentialsPerKindAndCaller) {
  FakeUpstream fake;
  const std::vector<std::pair<std::string, std::string>> caller{{"x-api-key", "caller-key"},
                                                                {"authorization", "Bearer caller-bearer"}};
  const std::vector<std::pair<std::string, std::string>> own_tokens{
      {"x-api-key", kBridgeToken}, {"authorization", std::string("Bearer ") + kServiceToken}};
  struct Case {
    std::string kind;
    std::string expected_scoped_key, expected_scoped_none, expected_legacy, expected_own_tokens;
  };
  const std::string v = "anthropic-version=2023-06-01;";
  const std::vector<Case> cases{
      {"openai-responses", "authorization=Bearer sk-profile;", "", "authorization=Bearer caller-bearer;", ""},
      {"openai-chat", "authorization=Bearer sk-profile;", "", "authorization=Bearer caller-bearer;", ""},
      {"anthropic", "x-api-key=sk-profile;" + v, v, "authorization=Bearer caller-bearer;x-api-key=caller-key;" + v, v},
      {"gemini", "x-goog-api-key=sk-profile;", "", "authorization=Bearer caller-bearer;x-goog-api-key=caller-key;", ""},
  };
  for (const auto& c : cases) {
    fake.answer(path_of(c.kind), 200, "{}");
    auto with_key = hm_test::bridge_profile("k-" + c.kind, hm_test::provider_for(c.kind), c.kind, fake.url());
    with_key.credentials["api_key"] = " sk-profile ";
    hm_test::store_profile(with_key);
    auto without_key = hm_test::bridge_profile("n-" + c.kind, hm_test::provider_for(c.kind), c.kind, fake.url());
    hm_test::store_profile(without_key);
    Json body = c.kind == "gemini" ? kGeminiBody : Json{{"model", "m1"}};
    const std::vector<std::pair<api_bridge::UpstreamCall, std::string>> calls{
        {call(with_key.id, c.kind, body, "scope-1", caller), c.expected_scoped_key},
        {call(without_key.id, c.kind, body, "scope-1", caller), c.expected_scoped_none},
        {call(without_key.id, c.kind, body, std::nullopt, caller), c.expected_legacy},
        {call(with_key.id, c.kind, body, std::nullopt, own_tokens), c.expected_own_tokens},
    };
    for (const auto& [one, expected] : calls) {
      const auto before = fake.seen().size();
      EXPECT_EQ(send(one).status, 200) << c.kind;
      auto seen = fake.seen();
      ASSERT_EQ(seen.size(), before + 1) << c.kind;
      EXPECT_EQ(seen.back().target, path_of(c.kind));
      EXPECT_EQ(credentials_at(seen.back()), expected) << c.kind << " " << one.profile_id;
      EXPECT_EQ(seen.back().header("content-type"), "application/json");
      EXPECT_EQ(seen.back().body.find("__hm_"), std::string::npos);
    }
  }
  // An endpoint that takes its key as a bearer whatever the kind.
  fake.answer("/v1/messages", 200, "{}");
  auto bearer = hm_test::bridge_profile("z1", "zai", "anthropic", fake.url() + "/v1");
  bearer.api_configs["anthropic"].endpoint_id = "coding-global";
  bearer.credentials["api_key"] = "sk-z";
  hm_test::store_profile(bearer);
  EXPECT_EQ(send(call("z1", "anthropic", Json::object(), "s", caller)).status, 200);
  EXPECT_EQ(credentials_at(fake.seen().back()), "authorization=Bearer sk-z;" + v);
  EXPECT_EQ(send(call("z1", "anthropic", Json::object(), std::nullopt, {{"anthropic-version", "2024-10-22"}})).status,
            200);
  EXPECT_EQ(credentials_at(fake.seen().back()), "anthropic-version=2024-10-22;");
}

TEST_F(Upstream, BridgeHeadersComeAfterTheEndpointsAndMayCarryTheKey) {
  FakeUpstream fake;
  fake.answer("/v1/chat/completions", 200, "{}");
  auto profile = hm_test::bridge_profile("h1", "custom", "openai-chat", fake.url());
  profile.credentials["api_key"] = "sk-h";
  hm_test::store_profile(profile);
  common::agent_state::ProfileBridgePreference preference;
  preference.headers = {{"X-API-KEY", "$apiKey"}, {"content-type", "application/vnd.test+json"}};
  auto c = call("h1", "openai-chat", Json::object(), "s", {{"x-api-key", "caller"}});
  c.preference = &preference;
  EXPECT_EQ(send(std::move(c)).status, 200);
  auto seen = fake.seen().back();
  EXPECT_EQ(credentials_at(seen), "x-api-key=sk-h;");
  EXPECT_EQ(seen.header("content-type"), "application/vnd.test+json");
}

TEST_F(Upstream, StreamedGeminiCallsGoToTheSseAction) {
  FakeUpstream fake;
  fake.answer("/v1beta/models/m1:streamGenerateContent", 200, "data: {}\n\n", {{"content-type", "text/event-stream"}});
  hm_test::store_profile(hm_test::bridge_profile("g1", "gemini", "gemini", fake.url()));
  Json body = kGeminiBody;
  body["__hm_stream"] = true;
  auto out = send(call("g1", "gemini", body));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.content_type, "text/event-stream");
  EXPECT_EQ(out.body, "data: {}\n\n");
  EXPECT_EQ(fake.seen().back().target, "/v1beta/models/m1:streamGenerateContent?alt=sse");
  EXPECT_EQ(Json::parse(fake.seen().back().body), Json::parse(R"({"contents":[]})"));
}

class CodeAssist : public Upstream {
 protected:
  CodeAssist() {
    auto profile = hm_test::bridge_profile("ca", "gemini", "gemini", fake.url() + "/");
    profile.api_configs["gemini"].endpoint_id = "google-accounts";
    profile.credentials["google_cloud_project"] = "cfg-project";
    hm_test::store_profile(profile);
  }
  FakeUpstream fake;
};

TEST_F(CodeAssist, EnvelopeAccountProjectAndToken) {
  hm_test::ScopedEnv token("GOOGLE_CLOUD_ACCESS_TOKEN", " tok-1 ");
  fake.answer("/v1internal:loadCodeAssist", 200, R"({"cloudaicompanionProject":" acct-project "})");
  fake.answer("/v1internal:generateContent", 200, R"({"response":{"candidates":[]}})");
  Json body = Json::parse(R"({"__hm_model":"m1","model":"m1","contents":[],"tools":[{"functionDeclarations":[
    {"name":"f","parameters":{"type":"object","title":"T","additionalProperties":false,
     "properties":{"a":{"type":"string","default":"d"}}}}]}]})");
  auto out = send(call("ca", "gemini", body, std::nullopt, {{"x-goog-api-key", "caller"}}));
  EXPECT_EQ(out.status, 200);
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/v1internal:loadCodeAssist");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer tok-1");
  EXPECT_EQ(seen[0].body, R"({"cloudaicompanionProject":"cfg-project","metadata":{"ideType":"IDE_UNSPECIFIED",)"
                          R"("platform":"PLATFORM_UNSPECIFIED","pluginType":"GEMINI","duetProject":"cfg-project"}})");
  EXPECT_EQ(seen[1].target, "/v1internal:generateContent");
  EXPECT_EQ(credentials_at(seen[1]), "authorization=Bearer tok-1;");
  auto sent = Json::parse(seen[1].body);
  std::vector<std::string> keys;
  for (auto& [k, v] : sent.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "project", "user_prompt_id", "request"}));
  EXPECT_EQ(sent["model"], "m1");
  EXPECT_EQ(sent["project"], "acct-project");
  EXPECT_EQ(sent["request"].dump(), R"({"contents":[],"tools":[{"functionDeclarations":[{"name":"f","parameters":)"
                                    R"({"type":"object","properties":{"a":{"type":"string"}}}}]}]})");
}

TEST_F(CodeAssist, AFailedAccountCheckIsTheClientsAnswer) {
  hm_test::ScopedEnv token("GOOGLE_CLOUD_ACCESS_TOKEN", "tok-1");
  fake.answer("/v1internal:loadCodeAssist", 403, "caller lacks permission", {{"content-type", "text/plain"}});
  auto out = send(call("ca", "gemini", kGeminiBody));
  EXPECT_EQ(out.status, 403);
  EXPECT_EQ(message_of(out), "Google Code Assist account check failed: caller lacks permission");
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST_F(CodeAssist, TokenSourcesAreTriedInOrderAndARefreshGoesToGoogle) {
  hm_test::ScopedEnv token("GOOGLE_CLOUD_ACCESS_TOKEN", "   ");
  const auto application = home() / "adc.json";
  hm_test::ScopedEnv adc("GOOGLE_APPLICATION_CREDENTIALS", application.c_str());
  auto out = send(call("ca", "gemini", kGeminiBody));
  EXPECT_EQ(out.status, 401);
  auto message = message_of(out);
  const std::string lead =
      "Google account OAuth is not connected. Choose Gemini \xE2\x86\x92 Google accounts in Hollowmere, click Sign in "
      "with Google, then try again. Details: ";
  ASSERT_EQ(message.substr(0, lead.size()), lead);
  auto details = message.substr(lead.size());
  const auto own = details.find("Hollowmere Google OAuth credentials at ");
  const auto second = details.find("; " + application.string() + ": ");
  const auto third = details.find("; " + (home() / ".gemini" / "oauth_creds.json").string() + ": ");
  EXPECT_EQ(own, 0u) << details;
  EXPECT_NE(second, std::string::npos) << details;
  EXPECT_NE(third, std::string::npos) << details;
  EXPECT_LT(second, third);
  EXPECT_TRUE(fake.seen().empty());

  // An expired application-default token is refreshed at Google's token endpoint.
  FakeUpstream google;
  google.answer("/token", 200, R"({"access_token":"fresh","expires_in":3600})");
  google_endpoints.token = google.url("/token");
  hm_test::write_file(application, R"({"client_id":"c","client_secret":"s","refresh_token":"rt",)"
                                   R"("access_token":"old","expiry_date":1})");
  fake.answer("/v1internal:loadCodeAssist", 200, "{}");
  fake.answer("/v1internal:generateContent", 200, "{}");
  EXPECT_EQ(send(call("ca", "gemini", kGeminiBody)).status, 200);
  ASSERT_EQ(google.seen().size(), 1u);
  EXPECT_NE(google.seen()[0].body.find("refresh_token=rt"), std::string::npos);
  ASSERT_EQ(fake.seen().size(), 2u);
  EXPECT_EQ(fake.seen()[1].header("authorization"), "Bearer fresh");
  // The configured project stands when the account names none.
  EXPECT_EQ(Json::parse(fake.seen()[1].body)["project"], "cfg-project");
}

class RateLimit : public Upstream {
 protected:
  RateLimit() { hm_test::store_profile(hm_test::bridge_profile("r1", "custom", "openai-chat", fake.url())); }
  void script(int limited, std::string retry_after) {
    fake.on("/v1/chat/completions", [limited, retry_after](const hm_test::SeenRequest&, std::size_t index) {
      if (static_cast<int>(index) < limited)
        return hm_test::FakeAnswer{429, {{"retry-after", retry_after}}, R"({"error":"slow down"})"};
      return hm_test::FakeAnswer{200, {}, R"({"ok":true})"};
    });
  }
  FakeUpstream fake;
};

TEST_F(RateLimit, RetriesAfterTheProvidersDelay) {
  script(2, "+1");
  hm_test::LogCapture log("server::web_server::api_bridge");
  auto out = send(call("r1", "openai-chat", {{"stream", false}}));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"({"ok":true})");
  auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    auto gap = seen[i].at - seen[i - 1].at;
    EXPECT_GE(gap, std::chrono::milliseconds(950));
    EXPECT_LT(gap, std::chrono::milliseconds(2500));
    EXPECT_EQ(seen[i].body, seen[0].body);
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u) << log.text();
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(lines[i].find("Upstream returned 429; retrying after backoff"), std::string::npos);
    EXPECT_NE(lines[i].find("retry=" + std::to_string(i + 1)), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("delay_seconds=1"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("profile_id=r1"), std::string::npos) << lines[i];
  }
}

TEST_F(RateLimit, SettingsBoundTheRetries) {
  script(100, "0");
  settings(Json::parse(R"({"api_bridge":{"retry_429":{"max_retries":2}}})"));
  auto out = send(call("r1", "openai-chat", Json::object()));
  EXPECT_EQ(out.status, 429);
  EXPECT_EQ(out.body, R"({"error":"slow down"})");
  EXPECT_EQ(fake.seen().size(), 3u);

  settings(Json::parse(R"({"api_bridge":{"retry_429":{"enabled":false}}})"));
  EXPECT_EQ(send(call("r1", "openai-chat", Json::object())).status, 429);
  EXPECT_EQ(fake.seen().size(), 4u);
}

TEST_F(RateLimit, ACancelDuringTheWaitSendsNoMore) {
  script(100, "30");
  asio::io_context io;
  asio::cancellation_signal cancel;
  bool ended = false;
  asio::co_spawn(io, forward(call("r1", "openai-chat", Json::object())),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Outcome) { ended = true; }));
  asio::steady_timer timer(io, std::chrono::milliseconds(700));
  timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  const auto started = std::chrono::steady_clock::now();
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(fake.seen().size(), 1u);
}

TEST_F(Upstream, ProviderErrorsReachTheClientAsTheyCame) {
  FakeUpstream fake;
  hm_test::store_profile(hm_test::bridge_profile("e1", "custom", "openai-chat", fake.url()));
  fake.answer("/v1/chat/completions", 500, "<h1>down</h1>\n", {{"content-type", "text/html"}});
  auto out = send(call("e1", "openai-chat", Json::object()));
  EXPECT_EQ(out.status, 500);
  EXPECT_EQ(out.content_type, "text/html");
  EXPECT_EQ(out.body, "<h1>down</h1>\n");

  const std::string risk = R"({"error":{"message":"Content Exists Risk","type":"x"}})";
  fake.answer("/v1/chat/completions", 400, risk);
  out = send(call("e1", "openai-chat", Json::object()));
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.body, risk);

  // The same refusal after a tool round, which names its step.
  auto enriched = hm_test::run_async([&]() -> asio::awaitable<Outcome> {
    auto executor = co_await asio::this_coro::executor;
    auto http = server::http::client::Client::create(executor);
    server::http::client::Request request;
    request.url = fake.url("/v1/chat/completions");
    auto upstream = co_await http->send(std::move(request));
    auto answer = co_await api_bridge::upstream_error_response_with_hint(
        std::move(upstream), std::nullopt, std::string(api_bridge::kAttachmentInspectionHint));
    co_return Outcome{static_cast<int>(answer.result_int()), std::string(answer[server::http::Field::content_type]),
                      answer.body()};
  }());
  EXPECT_EQ(enriched.status, 400);
  EXPECT_EQ(enriched.content_type, "application/json");
  auto body = Json::parse(enriched.body);
  EXPECT_EQ(body["error"]["type"], "hollowmere_bridge_upstream_content_risk");
  EXPECT_EQ(body["error"]["upstream_error"], Json::parse(risk)["error"]);
  EXPECT_EQ(body["error"]["message"].get<std::string>().rfind(api_bridge::kAttachmentInspectionHint, 0), 0u);

  // A redirect is neither followed nor passed on: a client would post the
  // prompt there.
  fake.answer("/v1/chat/completions", 307, "", {{"location", "/elsewhere"}});
  fake.answer("/elsewhere", 200, "{}");
  out = send(call("e1", "openai-chat", Json::object()));
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(message_of(out), "upstream answered with a redirect (HTTP 307), which the bridge does not follow");
  EXPECT_TRUE(fake.seen("/elsewhere").empty());

  // Nothing listening.
  hm_test::store_profile(hm_test::bridge_profile("e2", "custom", "openai-chat", "http://127.0.0.1:1"));
  out = send(call("e2", "openai-chat", Json::object()));
  EXPECT_EQ(out.status, 502);
  EXPECT_EQ(message_of(out).rfind("failed to reach upstream bridge endpoint: ", 0), 0u) << out.body;
}

TEST_F(Upstream, TheSettingsProxyCarriesProxiedProfiles) {
  FakeUpstream fake, proxy;
  fake.answer("/v1/chat/completions", 200, R"({"direct":true})");
  proxy.answer(fake.url("/v1/chat/completions"), 200, R"({"proxied":true})");
  auto profile = hm_test::bridge_profile("x1", "custom", "openai-chat", fake.url());
  profile.use_settings_proxy = true;
  hm_test::store_profile(profile);
  hm_test::store_profile(hm_test::bridge_profile("x2", "custom", "openai-chat", fake.url()));

  settings({{"proxy", {{"http_proxy", proxy.url()}}}});
  EXPECT_EQ(send(call("x1", "openai-chat", Json::object())).body, R"({"proxied":true})");
  EXPECT_EQ(send(call("x2", "openai-chat", Json::object())).body, R"({"direct":true})");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].target, fake.url("/v1/chat/completions"));

  settings({{"proxy", {{"http_proxy", proxy.url()}, {"no_proxy", "example.com,127.0.0.1"}}}});
  EXPECT_EQ(send(call("x1", "openai-chat", Json::object())).body, R"({"direct":true})");
  settings({{"proxy", {{"http_proxy", proxy.url()}, {"enabled", false}}}});
  EXPECT_EQ(send(call("x1", "openai-chat", Json::object())).body, R"({"direct":true})");
  EXPECT_EQ(proxy.seen().size(), 1u);

  settings({{"proxy", {{"http_proxy", "  "}, {"enabled", true}}}});
  auto out = send(call("x1", "openai-chat", Json::object()));
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(message_of(out), "Settings proxy is enabled for this profile but HTTP proxy URL is empty");
  settings({{"proxy", {{"http_proxy", "ftp://proxy.example"}}}});
  out = send(call("x1", "openai-chat", Json::object()));
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(message_of(out).rfind("invalid Settings proxy HTTP URL: ", 0), 0u);
}

TEST_F(Upstream, TheProbePrintsWhatTheClientGets) {
  FakeUpstream fake;
  fake.answer("/v1/messages", 529, R"({"type":"error"})");
  auto profile = hm_test::bridge_profile("pr", "custom", "anthropic", fake.url());
  profile.credentials["api_key"] = "sk-pr";
  hm_test::store_profile(profile);
  hm_test::write_file(home() / "body.json", R"({"model":"m","stream":true})");
  const auto probe = std::filesystem::path(std::getenv("HM_TEST_BINARY_DIR")) / "hm-upstream-probe";
  auto result = hm_test::run({probe.string(), "send", "--profile", "pr", "--kind", "anthropic", "--scope", "s1",
                              "--header", "anthropic-version: 2023-01-01", (home() / "body.json").string()});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "HTTP 529\ncontent-type: application/json\n\n{\"type\":\"error\"}");
  ASSERT_EQ(fake.seen().size(), 1u);
  EXPECT_EQ(credentials_at(fake.seen()[0]), "x-api-key=sk-pr;anthropic-version=2023-01-01;");
  EXPECT_EQ(fake.seen()[0].body, R"({"model":"m","stream":true})");
}

}  // namespace
