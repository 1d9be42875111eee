// The bridge routes of a running service against loopback stand-ins for the
// providers (their clouds cannot run here): who may call, what reaches the
// provider, what the client gets back, and what the traffic recorder's
// listeners see.

#include "common/logging.hpp"
#include "support/log_capture.hpp"
#include "tests/server/api_bridge/bridge_fixture.hpp"

#include "server/web_server/api_bridge/endpoint.hpp"

#include <gtest/gtest.h>

namespace bridge_test {
namespace {

namespace api_bridge = server::web_server::api_bridge;

TEST_F(BridgeRoutes, CallersAreRefusedBeforeAnythingIsRecorded) {
  FakeUpstream fake;
  store("p1", "custom", "anthropic", fake.url());
  auto listener = listen();
  const std::string local = "/hm/local-api/p1/claude-anthropic/anthropic/v1/messages";
  const std::string body = R"({"model":"m","messages":[]})";

  auto reply = post(local, body);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, error_body(kMissing));
  const std::vector<std::string> wrong = {"x-api-key: wrong", "x-api-key: anything-non-empty",
                                          "Authorization: Bearer " + service_token(),
                                          "x-api-key: " + bridge_key() + "0"};
  for (const auto& key : wrong) {
    reply = post(local, body, {key});
    EXPECT_EQ(reply.status, 401) << key;
    EXPECT_EQ(reply.body, error_body(kInvalid)) << key;
  }
  // The first call the listener hears of is this one: no refusal above reached it.
  // The legacy routes open with any of the service's own tokens.
  reply = post("/hm/bridge/p1/openai/v1/messages", body, {key_header()});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, error_body("unsupported bridge target api kind 'openai'"));
  const Json start = Json::parse(listener->next_message());
  EXPECT_EQ(start["phase"], "start");
  EXPECT_EQ(start["metadata"]["targetApiType"], "openai");
  EXPECT_EQ(start["originalRequest"]["json"], Json::parse(body));
  const Json refused = Json::parse(listener->next_message());
  EXPECT_EQ(refused["phase"], "bridgeResponse");
  EXPECT_EQ(refused["status"], 400);
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(BridgeRoutes, BadScopesBodiesAndGeminiActions) {
  FakeUpstream fake;
  store("p1", "custom", "anthropic", fake.url());
  store("g1", "gemini", "gemini", fake.url());
  const std::string key = "x-api-key: " + bridge_key();
  auto reply = post("/hm/local-api/p1/" + std::string(129, 's') + "/anthropic/v1/messages", "{}", {key});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, error_body("manual bridge scope must be 1-128 characters and contain only ASCII letters, "
                                   "digits, '.', '_' or '-'"));
  for (const std::string bad : {"{", ""}) {
    reply = post("/hm/bridge/p1/anthropic/v1/messages", bad, {key_header()});
    EXPECT_EQ(reply.status, 400) << bad;
    EXPECT_TRUE(
        Json::parse(reply.body)["error"]["message"].get<std::string>().starts_with("invalid JSON request body: "))
        << reply.body;
  }
  for (const std::string action : {"m1", "m1:GenerateContent", "m1:countTokens"}) {
    reply = post("/hm/bridge/g1/gemini/v1beta/models/" + action, R"({"contents":[]})", {key_header()});
    EXPECT_EQ(reply.status, 400) << action;
    EXPECT_EQ(reply.body,
              error_body("Gemini route must end with {model}:generateContent or {model}:streamGenerateContent"));
  }
  // A model holding ":" is refused by the route resolution.
  reply = post("/hm/bridge/g1/gemini/v1/models/a:b:generateContent", R"({"contents":[]})", {key_header()});
  EXPECT_EQ(reply.status, 422);
  EXPECT_EQ(reply.body, error_body("Gemini upstream request is missing route model metadata"));
  EXPECT_TRUE(fake.seen().empty());
}

TEST_F(BridgeRoutes, CodeAssistOnTheLegacyRoutesNeedsTheBridgeKey) {
  hm_test::store_profile([] {
    schema::ProfileDef p;
    p.id = "google";
    p.label = "google";
    p.provider = "gemini";
    p.auth_mode = schema::AuthMode::GoogleOauth;
    p.api_configs["gemini"].enabled = true;
    p.api_configs["gemini"].endpoint_id = "google-accounts";
    return p;
  }());
  const std::string target = "/hm/bridge/google/gemini/v1beta/models/gemini-2.5-pro:generateContent";
  // The service token opens the legacy routes, but is no bridge key.
  auto reply = post(target, R"({"contents":[]})", {"Authorization: Bearer " + service_token()});
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, error_body(kInvalid));
  reply = post(target, R"({"contents":[]})");
  EXPECT_EQ(reply.status, 401);
}

TEST_F(BridgeRoutes, SameFormatCallsPassThrough) {
  FakeUpstream fake;
  const Json anthropic_answer = {{"id", "msg_1"}, {"type", "message"}, {"content", Json::array()}};
  fake.answer("/v1/messages", 200, anthropic_answer.dump(),
              {{"x-vendor", "one"},
               {"x-vendor", "two"},
               {"Keep-Alive", "timeout=5"},
               {"retry-after", "3"},
               {"x-bad", "a\x01z"}});
  fake.answer("/v1/chat/completions", 500, R"({"error":{"message":"boom"}})");
  fake.answer("/v1beta/models/gm-up:generateContent", 200, R"({"candidates":[]})");
  store("pa", "custom", "anthropic", fake.url(), mapped("claude", "anthropic", "up-1", "claude-sonnet-4-5"));
  store("pc", "custom", "openai-chat", fake.url());
  store("pg", "gemini", "gemini", fake.url(), mapped("gemini", "gemini", "gm-up", "m1"));

  // Legacy: no preference, the client's model as sent, Anthropic's token limit added.
  hm_test::HttpClient http(port_);
  const std::string messages = R"({"model":"claude-opus-4-1","messages":[{"role":"user","content":"hi"}]})";
  auto reply = http.request("POST", "/hm/bridge/pa/anthropic/v1/messages",
                            {{"Authorization", "Bearer " + service_token()}, {"x-api-key", "sk-caller"}}, messages);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, anthropic_answer.dump());
  EXPECT_EQ(reply.all("x-vendor"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(reply.header("retry-after"), "3");
  EXPECT_FALSE(reply.header("keep-alive"));
  EXPECT_FALSE(reply.header("x-bad"));
  auto seen = fake.seen("/v1/messages");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(Json::parse(seen[0].body), Json::parse(R"({"model":"claude-opus-4-1","messages":[{"role":"user",)"
                                                   R"("content":"hi"}],"max_tokens":4096})"));
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-caller");
  EXPECT_FALSE(seen[0].header("authorization"));  // the service token stays here

  // No token of the service reaches the provider, whichever header brings it.
  for (const auto& token : {daemon_->local_agent_token().snapshot().value(), daemon_->mcp_token().value()}) {
    reply = http.request("POST", "/hm/bridge/pa/anthropic/v1/messages",
                         {{"Authorization", "Bearer " + bridge_key()}, {"x-api-key", token}}, messages);
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(fake.seen("/v1/messages").back().header("x-api-key"));
    EXPECT_FALSE(fake.seen("/v1/messages").back().header("authorization"));
  }

  // Local: the client's connection maps the model; the profile's key (none here) replaces the caller's.
  reply = http.request("POST", "/hm/local-api/pa/claude-anthropic/anthropic/v1/messages", {{"x-api-key", bridge_key()}},
                       messages);
  EXPECT_EQ(reply.status, 200);
  seen = fake.seen("/v1/messages");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(Json::parse(seen[3].body)["model"], "up-1");
  EXPECT_FALSE(seen[3].header("x-api-key"));

  // A provider's error comes back as it was sent.
  reply = http.request("POST", "/hm/bridge/pc/openai-chat/v1/chat/completions", service_bearer(),
                       R"({"model":"gpt-5","messages":[]})");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":{"message":"boom"}})");

  // Gemini: the model of the URL mapped, the route members never sent.
  reply = http.request("POST", "/hm/local-api/pg/gemini-gemini/gemini/v1beta/models/m1:generateContent",
                       {{"x-goog-api-key", bridge_key()}}, R"({"contents":[{"parts":[{"text":"hi"}]}]})");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"candidates":[]})");
  seen = fake.seen("/v1beta/models/gm-up:generateContent");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"contents":[{"parts":[{"text":"hi"}]}]})");
}

TEST_F(BridgeRoutes, TenMegabytesOfEventsArriveByteForByteAndAreRecordedCut) {
  FakeUpstream fake;
  std::string events;
  for (int i = 0; events.size() < 10 * 1024 * 1024; ++i)
    events += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":" + std::to_string(i) +
              ",\"delta\":{\"type\":\"text_delta\",\"text\":\"" + std::string(200, 'x') + "\"}}\n\n";
  fake.answer("/v1/messages", 200, events, {{"content-type", "text/event-stream"}});
  store("pa", "custom", "anthropic", fake.url());
  auto listener = listen();
  hm_test::HttpClient http(port_);
  auto reply = http.request("POST", "/hm/bridge/pa/anthropic/v1/messages", service_bearer(),
                            R"({"model":"m","stream":true,"messages":[]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "text/event-stream");
  EXPECT_EQ(reply.body.size(), events.size());
  EXPECT_TRUE(reply.body == events);
  std::vector<Json> phases;
  for (int i = 0; i < 4; ++i) phases.push_back(Json::parse(listener->next_message()));
  EXPECT_EQ(phases[0]["phase"], "start");
  EXPECT_EQ(phases[1]["phase"], "bridgeRequest");
  EXPECT_EQ(phases[1]["metadata"]["passthrough"], true);
  for (int i : {2, 3}) {
    EXPECT_EQ(phases[i]["status"], 200);
    const auto& payload = phases[i][i == 2 ? "serverResponse" : "bridgeResponse"];
    EXPECT_EQ(payload["byteLength"], events.size());
    EXPECT_EQ(payload["truncated"], true);
    EXPECT_EQ(payload["text"].get<std::string>().size(), 4u * 1024 * 1024);
  }
  EXPECT_EQ(phases[2]["phase"], "serverResponse");
  EXPECT_EQ(phases[3]["phase"], "bridgeResponse");
}

TEST_F(BridgeRoutes, RecordingOfAGeminiStreamNamesTheUrlWithoutQueryOrLogin) {
  FakeUpstream fake;
  const std::string sse = "data: {\"candidates\":[]}\n\n";
  fake.answer("/v1beta/models/m1:streamGenerateContent", 200, sse, {{"content-type", "text/event-stream"}});
  const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(fake.port());
  store("pg", "gemini", "gemini", base);
  auto listener = listen();
  hm_test::HttpClient http(port_);
  auto reply = http.request("POST", "/hm/bridge/pg/gemini/v1beta/models/m1:streamGenerateContent?alt=sse",
                            service_bearer(), R"({"contents":[]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, sse);
  const auto seen = fake.seen("/v1beta/models/m1:streamGenerateContent");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1beta/models/m1:streamGenerateContent?alt=sse");
  EXPECT_EQ(seen[0].body, R"({"contents":[]})");

  const Json start = Json::parse(listener->next_message());
  EXPECT_EQ(start["phase"], "start");
  EXPECT_EQ(start["metadata"], Json::parse(R"({"profileId":"pg","targetApiType":"gemini",)"
                                           R"("clientProtocol":"gemini","passthrough":false})"));
  const Json request = Json::parse(listener->next_message());
  EXPECT_EQ(request["phase"], "bridgeRequest");
  EXPECT_EQ(request["metadata"], Json({{"profileId", "pg"},
                                       {"targetApiType", "gemini"},
                                       {"clientProtocol", "gemini"},
                                       {"upstreamProtocol", "gemini"},
                                       {"upstreamUrl", "http://127.0.0.1:" + std::to_string(fake.port()) +
                                                           "/v1beta/models/m1:streamGenerateContent"},
                                       {"stream", true},
                                       {"model", "m1"},
                                       {"passthrough", true}}));
  EXPECT_EQ(request["bridgeRequest"]["json"], Json::parse(R"({"contents":[]})"));
  const Json server = Json::parse(listener->next_message());
  const Json bridge = Json::parse(listener->next_message());
  EXPECT_EQ(server["phase"], "serverResponse");
  EXPECT_EQ(bridge["phase"], "bridgeResponse");
  EXPECT_EQ(server["serverResponse"], bridge["bridgeResponse"]);
  EXPECT_EQ(server["serverResponse"]["text"], sse);
}

TEST_F(BridgeRoutes, AClientLeavingMidStreamEndsTheUpstreamAndTheRecording) {
  auto left =
      leave_mid_stream("anthropic", "/v1/messages", "event: message_start\ndata: {\"type\":\"message_start\"}\n\n",
                       "/hm/bridge/pleave/anthropic/v1/messages", "message_start\"}");
  EXPECT_NE(left.got.find("message_start"), std::string::npos) << left.got;
  EXPECT_TRUE(left.closed);
  EXPECT_LT(left.closed_after_leaving_ms, 1000);
  std::vector<std::string> phases;
  for (int i = 0; i < 4; ++i) phases.push_back(Json::parse(left.listener->next_message())["phase"]);
  EXPECT_EQ(phases, (std::vector<std::string>{"start", "bridgeRequest", "serverResponse", "bridgeResponse"}));
}

TEST_F(BridgeRoutes, AClientLeavingBeforeTheAnswerEndsTheCallAtItsWait) {
  hm_test::HttpServer fake;
  std::atomic<long long> closed_after_ms{-1};
  std::atomic<bool> arrived{false};
  fake.handle("/v1/messages", [&](const hm_test::HttpServer::Request&, hm_test::HttpServer::Connection& c) {
    arrived = true;
    const auto start = std::chrono::steady_clock::now();
    c.wait_for_close(std::chrono::seconds(20));
    closed_after_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  });
  store("pa", "custom", "anthropic", fake.url());
  std::thread client([&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      const auto request =
          post_request(port_, "/hm/bridge/pa/anthropic/v1/messages", R"({"model":"m","messages":[]})", bridge_key());
      (void)!::write(fd, request.data(), request.size());
      hm_test::eventually([&] { return arrived.load(); }, std::chrono::seconds(20));
    }
    ::close(fd);
  });
  client.join();
  ASSERT_TRUE(arrived);
  ASSERT_TRUE(hm_test::eventually([&] { return closed_after_ms >= 0; }, std::chrono::seconds(20)));
  EXPECT_LT(closed_after_ms, 1000);
}

TEST_F(BridgeRoutes, TranslatedCallsReachTheProviderInItsFormat) {
  FakeUpstream fake;
  fake.on("/v1/messages", [](const hm_test::SeenRequest&, std::size_t index) {
    if (index == 0) return FakeAnswer{400, {}, R"({"type":"error","error":{"type":"invalid_request_error"}})"};
    return FakeAnswer{200,
                      {},
                      R"({"id":"msg_1","type":"message","role":"assistant","model":"up",)"
                      R"("content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn",)"
                      R"("usage":{"input_tokens":3,"output_tokens":1}})"};
  });
  store("pa", "custom", "anthropic", fake.url());
  const std::string chat = R"({"model":"claude-sonnet-4-5","max_completion_tokens":64,)"
                           R"("messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})";
  hm_test::HttpClient http(port_);
  auto reply = http.request("POST", "/hm/bridge/pa/anthropic/v1/chat/completions", service_bearer(), chat);
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"type":"error","error":{"type":"invalid_request_error"}})");
  reply = http.request("POST", "/hm/bridge/pa/anthropic/v1/chat/completions", service_bearer(), chat);
  EXPECT_EQ(reply.status, 200);
  const Json answer = Json::parse(reply.body);
  EXPECT_EQ(answer["object"], "chat.completion");
  EXPECT_EQ(answer["choices"][0]["message"]["content"], "hello");
  EXPECT_EQ(answer["choices"][0]["finish_reason"], "stop");
  const auto seen = fake.seen("/v1/messages");
  ASSERT_EQ(seen.size(), 2u);
  const Json sent = Json::parse(seen[0].body);
  EXPECT_EQ(sent["model"], "claude-sonnet-4-5");
  EXPECT_EQ(sent["max_tokens"], 64);
  EXPECT_EQ(sent["system"].dump().find("be brief") != std::string::npos, true) << sent.dump();
  EXPECT_EQ(sent["messages"].size(), 1u) << sent.dump();
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
}

// Claude Code sends beta features both in its "anthropic-beta" header and as
// body members that need them: its own body reaches the provider with the
// header as it came; a body of our translation, whose members are our own,
// goes without it; a header that is no visible text or is far too long goes
// nowhere.
TEST_F(BridgeRoutes, TheCallersBetaHeaderGoesOnlyWithItsOwnBody) {
  FakeUpstream fake;
  fake.answer("/v1/messages", 200,
              R"({"id":"msg_1","type":"message","role":"assistant","model":"up","content":[],)"
              R"("stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})");
  store("pa", "custom", "anthropic", fake.url());
  const std::string beta = "claude-code-20250219,interleaved-thinking-2025-05-14,context-management-2025-06-27";
  const std::string messages = R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  struct Case {
    const char* what;
    std::string route;
    std::string body;
    std::string header;
    std::optional<std::string> upstream;
  };
  const std::vector<Case> cases = {
      {"passed through", "/hm/bridge/pa/anthropic/v1/messages", messages, beta, beta},
      {"passed through, the longest", "/hm/bridge/pa/anthropic/v1/messages", messages,
       std::string(api_bridge::kMaxAnthropicBeta, 'b'), std::string(api_bridge::kMaxAnthropicBeta, 'b')},
      {"passed through, too long", "/hm/bridge/pa/anthropic/v1/messages", messages,
       std::string(api_bridge::kMaxAnthropicBeta + 1, 'b'), std::nullopt},
      {"passed through, not visible", "/hm/bridge/pa/anthropic/v1/messages", messages, "one,\xc3\xa9two", std::nullopt},
      {"translated", "/hm/bridge/pa/anthropic/v1/chat/completions", chat, beta, std::nullopt},
  };
  hm_test::HttpClient http(port_);
  for (const auto& c : cases) {
    auto reply = http.request("POST", c.route,
                              {{"Authorization", "Bearer " + service_token()}, {"anthropic-beta", c.header}}, c.body);
    EXPECT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    const auto seen = fake.seen("/v1/messages");
    ASSERT_FALSE(seen.empty()) << c.what;
    EXPECT_EQ(seen.back().header("anthropic-beta"), c.upstream) << c.what;
  }
}

// Each forwarded call says so in one info line, a translated one with its two
// models too; a filter that drops the line drops it whole.
TEST_F(BridgeRoutes, EachForwardedCallIsOneInfoLineUnlessFiltered) {
  FakeUpstream fake;
  fake.answer("/v1/chat/completions", 200,
              R"({"id":"c1","object":"chat.completion","created":0,"model":"m",)"
              R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})");
  store("pc", "custom", "openai-chat", fake.url());
  hm_test::HttpClient http(port_);
  const std::string called = " profile_id=pc route_scope=None manual_scope=None target_api_type=openai-chat upstream=" +
                             fake.url("/v1/chat/completions");
  struct Case {
    std::string path, body, line_start, line_end;
  };
  const std::vector<Case> cases = {
      {"/hm/bridge/pc/openai-chat/v1/chat/completions", R"({"model":"m","stream":false,"messages":[]})",
       "API bridge passthrough forwarding request request_id=", called + " stream=false"},
      {"/hm/bridge/pc/openai-chat/v1/messages",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})",
       "API bridge forwarding request request_id=", called + " bridge_model=None agent_model=None stream=false"},
  };
  const auto forwarding = [](const hm_test::LogCapture& log) {
    std::vector<std::string> found;
    for (auto& line : log.lines())
      if (line.find("forwarding request") != std::string::npos) found.push_back(std::move(line));
    return found;
  };
  for (const auto& c : cases) {
    hm_test::LogCapture log("server::web_server::api_bridge");
    auto reply = http.request("POST", c.path, service_bearer(), c.body);
    EXPECT_EQ(reply.status, 200) << c.path << ": " << reply.body;
    const auto lines = forwarding(log);
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_TRUE(lines[0].starts_with(c.line_start)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(c.line_end)) << lines[0];
  }
  auto logger = common::logging::get("server::web_server::api_bridge");
  const auto level = logger->level();
  logger->set_level(common::logging::Level::warn);
  for (const auto& c : cases) {
    hm_test::LogCapture log("server::web_server::api_bridge");
    EXPECT_EQ(http.request("POST", c.path, service_bearer(), c.body).status, 200) << c.path;
    EXPECT_TRUE(forwarding(log).empty()) << log.text();
  }
  logger->set_level(level);
}

// Each call's line names that call whole whatever the call before it on the
// thread was: calls that differ from their neighbours in one thing each (the
// profile, the address, the scope, the format, the stream, the mapped
// models), in one order and then in the other.
TEST_F(BridgeRoutes, EveryForwardingLineNamesItsOwnCallWhateverCameBefore) {
  FakeUpstream fake;
  FakeUpstream other;
  for (auto* upstream : {&fake, &other}) {
    upstream->answer(
        "/v1/chat/completions", 200,
        R"({"id":"c1","object":"chat.completion","created":0,"model":"m",)"
        R"("choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}]})");
    upstream->answer("/v1/messages", 200,
                     R"({"id":"msg_1","type":"message","role":"assistant","model":"m",)"
                     R"("content":[{"type":"text","text":"hi"}],"stop_reason":"end_turn",)"
                     R"("usage":{"input_tokens":1,"output_tokens":1}})");
  }
  store("pc", "custom", "openai-chat", fake.url());
  store("po", "custom", "openai-chat", other.url());
  store("pa", "custom", "anthropic", fake.url(), mapped("claude", "anthropic", "up-1", "claude-sonnet-4-5"));
  store("pm", "custom", "openai-chat", other.url(), mapped("claude", "anthropic", "up-1", "claude-sonnet-4-5"));
  const std::string passed = "API bridge passthrough forwarding request request_id=";
  const std::string translated = "API bridge forwarding request request_id=";
  const std::string legacy = " route_scope=None manual_scope=None";
  const std::string local = R"( route_scope=Some("claude-anthropic") manual_scope=Some("claude-anthropic"))";
  const std::string chat = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";
  const std::string chat_streamed = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})";
  const std::string messages = R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  const std::string mapped_chat = R"({"model":"claude-sonnet-4-5","messages":[{"role":"user","content":"hi"}]})";
  const std::string mapped_messages =
      R"({"model":"claude-sonnet-4-5","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})";
  const hm_test::Headers bridge_caller = {{"x-api-key", bridge_key()}};
  const std::string pc_chat =
      " profile_id=pc" + legacy + " target_api_type=openai-chat upstream=" + fake.url("/v1/chat/completions");
  struct Case {
    std::string what, path, body;
    hm_test::Headers headers;
    std::string line_start, line_rest;
  };
  const std::vector<Case> calls = {
      {"passed through", "/hm/bridge/pc/openai-chat/v1/chat/completions", chat, service_bearer(), passed,
       pc_chat + " stream=false"},
      {"the same again", "/hm/bridge/pc/openai-chat/v1/chat/completions", chat, service_bearer(), passed,
       pc_chat + " stream=false"},
      {"streamed", "/hm/bridge/pc/openai-chat/v1/chat/completions", chat_streamed, service_bearer(), passed,
       pc_chat + " stream=true"},
      {"another profile at another address", "/hm/bridge/po/openai-chat/v1/chat/completions", chat, service_bearer(),
       passed,
       " profile_id=po" + legacy + " target_api_type=openai-chat upstream=" + other.url("/v1/chat/completions") +
           " stream=false"},
      {"translated", "/hm/bridge/pc/openai-chat/v1/messages", messages, service_bearer(), translated,
       pc_chat + " bridge_model=None agent_model=None stream=false"},
      {"passed through after a translated one", "/hm/bridge/pc/openai-chat/v1/chat/completions", chat, service_bearer(),
       passed, pc_chat + " stream=false"},
      {"a scope, another format", "/hm/local-api/pa/claude-anthropic/anthropic/v1/messages", messages, bridge_caller,
       passed,
       " profile_id=pa" + local + " target_api_type=anthropic upstream=" + fake.url("/v1/messages") + " stream=false"},
      {"a scope, translated", "/hm/local-api/pa/claude-anthropic/anthropic/v1/chat/completions", mapped_chat,
       bridge_caller, translated,
       " profile_id=pa" + local + " target_api_type=anthropic upstream=" + fake.url("/v1/messages") +
           " bridge_model=None agent_model=None stream=false"},
      {"a scope's mapped models", "/hm/local-api/pm/claude-anthropic/openai-chat/v1/messages", mapped_messages,
       bridge_caller, translated,
       " profile_id=pm" + local + " target_api_type=openai-chat upstream=" + other.url("/v1/chat/completions") +
           R"( bridge_model=Some("up-1") agent_model=Some("claude-sonnet-4-5") stream=false)"},
      {"no scope, no models", "/hm/bridge/pa/anthropic/v1/chat/completions", mapped_chat, service_bearer(), translated,
       " profile_id=pa" + legacy + " target_api_type=anthropic upstream=" + fake.url("/v1/messages") +
           " bridge_model=None agent_model=None stream=false"},
  };
  std::vector<const Case*> order;
  for (const auto& c : calls) order.push_back(&c);
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) order.push_back(&*it);
  hm_test::HttpClient http(port_);
  for (const auto* c : order) {
    hm_test::LogCapture log("server::web_server::api_bridge");
    auto reply = http.request("POST", c->path, c->headers, c->body);
    EXPECT_EQ(reply.status, 200) << c->what << ": " << reply.body;
    std::vector<std::string> lines;
    for (auto& line : log.lines())
      if (line.find("forwarding request") != std::string::npos) lines.push_back(std::move(line));
    ASSERT_EQ(lines.size(), 1u) << c->what << ": " << log.text();
    // The request's id, then the rest.
    ASSERT_TRUE(lines[0].starts_with(c->line_start)) << c->what << ": " << lines[0];
    const auto id_end = lines[0].find(' ', c->line_start.size());
    ASSERT_NE(id_end, std::string::npos) << lines[0];
    EXPECT_EQ(id_end - c->line_start.size(), 36u) << lines[0];
    EXPECT_EQ(lines[0].substr(id_end), c->line_rest) << c->what;
  }
}

// A field given twice is refused before anything goes upstream, where the
// last value used to win: each client format, to a provider of another and
// to one of its own (passed through), a Gemini body with its route's model.
TEST_F(BridgeRoutes, AFieldGivenTwiceIsRefusedOnEveryPath) {
  FakeUpstream fake;
  fake.answer("/v1/chat/completions", 200, "{}");
  fake.answer("/v1/messages", 200, "{}");
  store("pd", "custom", "openai-chat", fake.url());
  store("pe", "custom", "anthropic", fake.url());
  store("pg", "gemini", "gemini", fake.url());
  hm_test::HttpClient http(port_);
  struct Case {
    const char* route;
    const char* body;
    const char* field;
  };
  const Case cases[] = {
      {"/hm/bridge/pd/openai-chat/v1/messages",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}],"model":"n"})", "model"},
      {"/hm/bridge/pd/openai-chat/v1/responses", R"({"model":"m","input":"hi","input":"there"})", "input"},
      {"/hm/bridge/pe/anthropic/v1/chat/completions",
       R"({"model":"m","messages":[{"role":"user","content":"hi","role":"system"}]})", "role"},
      {"/hm/bridge/pd/openai-chat/v1/chat/completions", R"({"model":"m","messages":[],"model":"n"})", "model"},
      {"/hm/bridge/pe/anthropic/v1/messages",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}],"max_tokens":9})", "max_tokens"},
      {"/hm/bridge/pe/anthropic/v1/messages",
       R"({"model":"m","messages":[],"tools":[{"name":"a","input_schema":{"type":"object","type":"array"}}]})", "type"},
      {"/hm/bridge/pg/gemini/v1beta/models/m1:generateContent",
       R"({"contents":[{"parts":[{"text":"hi"}]}],"contents":[]})", "contents"},
      {"/hm/bridge/pe/anthropic/v1beta/models/m1:streamGenerateContent",
       R"({"contents":[{"role":"user","parts":[{"text":"hi"}],"role":"model"}]})", "role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto reply = http.request("POST", c.route, {{"x-api-key", bridge_key()}}, c.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_NE(reply.body.find(std::string("duplicate field `") + c.field + "`"), std::string::npos) << reply.body;
  }
  EXPECT_TRUE(fake.seen().empty());
}

// What goes upstream for a body of the provider's own format is its
// document written compact: a text already in that form goes byte for byte,
// one in any other spelling (blanks, escapes a writer would not use, numbers
// written otherwise) or one the bridge edits (a mapped model, Anthropic's
// token limit, a chat part of another name) as the document says.
TEST_F(BridgeRoutes, APassedThroughBodyReachesTheProviderAsItsDocumentIsWritten) {
  FakeUpstream fake;
  fake.answer("/v1/chat/completions", 200, R"({"choices":[]})");
  fake.answer("/v1/messages", 200, R"({"content":[]})");
  fake.answer("/v1/responses", 200, R"({"output":[]})");
  store("tc", "custom", "openai-chat", fake.url());
  store("ta", "custom", "anthropic", fake.url());
  store("tr", "custom", "openai-responses", fake.url());
  store("tm", "custom", "anthropic", fake.url(), mapped("claude", "anthropic", "up-1", "m"));
  const std::string chat = "/hm/bridge/tc/openai-chat/v1/chat/completions";
  const std::string messages = "/hm/bridge/ta/anthropic/v1/messages";
  const std::string responses = "/hm/bridge/tr/openai-responses/v1/responses";
  const std::string local = "/hm/local-api/tm/claude-anthropic/anthropic/v1/messages";
  struct Case {
    const std::string& route;
    std::string body;
    std::string upstream;  // the same as the body when empty
  };
  const std::string same;
  const std::vector<Case> cases{
      {chat, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})", same},
      {chat, R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})", same},
      {chat, R"({"model":"m","stream":1,"messages":[]})", same},
      {chat, "{ \"model\" : \"m\",\n\t\"messages\": [ ] }\n", R"({"model":"m","messages":[]})"},
      {chat, R"({"model":"m","messages":[],"a":{},"b":[[],[{}]],"c":null,"d":false,"e":true})", same},
      {chat, R"({"model":"m","messages":[],"n":[0,-1,7,9223372036854775807,-9223372036854775808]})", same},
      {chat, R"({"model":"m","messages":[],"n":[18446744073709551615,18446744073709551616]})",
       R"({"model":"m","messages":[],"n":[18446744073709551615,1.8446744073709552e+19]})"},
      {chat, R"({"model":"m","messages":[],"n":[-0,-0.0,0.0,1.0,0.7,0.1,123.456,1.5e+300,1e-07,5e-324]})",
       R"({"model":"m","messages":[],"n":[0,-0.0,0.0,1.0,0.7,0.1,123.456,1.5e+300,1e-07,5e-324]})"},
      {chat, R"({"model":"m","messages":[],"n":[0.70,1e2,1E-7,1.5E300,2e+0,100000000000000000000.0,0.0001]})",
       R"({"model":"m","messages":[],"n":[0.7,100.0,1e-07,1.5e+300,2.0,1e+20,0.0001]})"},
      {chat, "{\"model\":\"m\",\"messages\":[],\"s\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xc3\xa9\"}", same},
      {chat, R"({"model":"m","messages":[],"s":"\u00e9\/\u001F\u0008\ud83d\ude00\u2028"})",
       "{\"model\":\"m\",\"messages\":[],\"s\":\"\xc3\xa9/\\u001f\\b\xf0\x9f\x98\x80\xe2\x80\xa8\"}"},
      {chat, R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})", same},
      {chat, R"({"model":"m","messages":[{"role":"user","content":[{"type":"input_text","text":"hi"}]}]})",
       R"({"model":"m","messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"},
      {chat, R"([{"model":"m"},1])", same},
      {messages, R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})", same},
      {messages, R"({"model":"m","messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":4096})"},
      {local, R"({"model":"m","max_tokens":8,"messages":[]})", R"({"model":"up-1","max_tokens":8,"messages":[]})"},
      {local, R"({"model":"up-1","max_tokens":8,"messages":[]})", same},
      {local, R"({"max_tokens":8,"messages":[]})", R"({"max_tokens":8,"messages":[],"model":"up-1"})"},
      {responses, R"({"model":"m","input":"hi","temperature":0.25,"stream":false})", same},
      {responses, R"({"model":"m","input":"hi","temperature":0.250})",
       R"({"model":"m","input":"hi","temperature":0.25})"},
  };
  hm_test::HttpClient http(port_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto before = fake.seen().size();
    const bool is_local = c.route.starts_with("/hm/local-api/");
    auto reply = http.request("POST", c.route,
                              is_local ? hm_test::Headers{{"x-api-key", bridge_key()}} : service_bearer(), c.body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    const auto seen = fake.seen();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().body, c.upstream.empty() ? c.body : c.upstream);
  }
}

// Whatever kind of redirect, whether the call passes through or is
// translated, streamed or whole: the client gets the bridge's 502 and no
// Location, and nothing goes where it pointed.
TEST_F(BridgeRoutes, AProvidersRedirectIsABridgeError) {
  FakeUpstream fake;
  store("pr", "custom", "openai-chat", fake.url());
  hm_test::HttpClient http(port_);
  struct Case {
    int status;
    const char* route;
    const char* body;
  };
  const Case cases[] = {
      {301, "/hm/local-api/pr/codex-chat/openai-chat/v1/chat/completions", R"({"model":"m","messages":[]})"},
      {302, "/hm/local-api/pr/claude-chat/openai-chat/v1/messages",
       R"({"model":"m","max_tokens":8,"stream":true,"messages":[{"role":"user","content":"hi"}]})"},
      {307, "/hm/local-api/pr/claude-chat/openai-chat/v1/messages",
       R"({"model":"m","max_tokens":8,"messages":[{"role":"user","content":"hi"}]})"},
      {308, "/hm/local-api/pr/codex-chat/openai-chat/v1/chat/completions",
       R"({"model":"m","stream":true,"messages":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake.answer("/v1/chat/completions", c.status, "", {{"location", fake.url("/elsewhere")}});
    auto reply = http.request("POST", c.route, {{"x-api-key", bridge_key()}}, c.body);
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, error_body("upstream answered with a redirect (HTTP " + std::to_string(c.status) +
                                     "), which the bridge does not follow"));
    EXPECT_FALSE(reply.header("location"));
  }
  EXPECT_TRUE(fake.seen("/elsewhere").empty());
}

TEST_F(BridgeRoutes, AConnectionsHeaderCarriesTheRenderedProfileKey) {
  FakeUpstream fake;
  fake.answer("/v1/messages", 200, "{}");
  store("pa", "custom", "anthropic", fake.url(), [](schema::ProfileDef& p) {
    p.credentials["api_key"] = "sk-profile";
    common::agent_state::ProfileBridgePreference pref;
    pref.enabled = true;
    pref.headers["authorization"] = "Bearer $apiKey";
    p.connections["claude"].bridge["anthropic"] = pref;
  });
  hm_test::HttpClient http(port_);
  const std::string body = R"({"model":"m","messages":[]})";
  auto reply = http.request("POST", "/hm/local-api/pa/claude-anthropic/anthropic/v1/messages",
                            {{"x-api-key", bridge_key()}}, body);
  EXPECT_EQ(reply.status, 200);
  // Without the connection's header the profile's key goes in the kind's own header.
  reply = http.request("POST", "/hm/local-api/pa/codex-anthropic/anthropic/v1/messages", {{"x-api-key", bridge_key()}},
                       body);
  EXPECT_EQ(reply.status, 200);
  const auto seen = fake.seen("/v1/messages");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer sk-profile");
  EXPECT_FALSE(seen[0].header("x-api-key"));
  EXPECT_EQ(seen[1].header("x-api-key"), "sk-profile");
  EXPECT_FALSE(seen[1].header("authorization"));
}

TEST_F(BridgeSdkClients, EachSdkStreamedAndWholeOnBothRouteFamilies) {
  FakeUpstream fake;
  serve_fixtures(fake, {"up-model", "m1"});
  // Each client's connection maps "m1" to the provider's "up-model".
  const std::pair<std::string, std::string> clients[] = {
      {"openai-chat", "codex"}, {"openai-responses", "codex"}, {"anthropic", "claude"}, {"gemini", "gemini"}};
  Json calls = Json::array();
  for (const auto& [kind, client] : clients) {
    store("p-" + kind, hm_test::provider_for(kind), kind, fake.url(), mapped(client, kind, "up-model", "m1"));
    const bool openai = kind.starts_with("openai");
    const std::string suffix = openai ? "/v1" : "";
    for (bool local : {false, true}) {
      const std::string base = local ? url("/hm/local-api/p-" + kind + "/" + client + "-" + kind + "/" + kind + suffix)
                                     : url("/hm/bridge/p-" + kind + "/" + kind + suffix);
      for (bool stream : {false, true})
        calls.push_back({{"kind", kind}, {"base", base}, {"key", bridge_key()}, {"model", "m1"}, {"stream", stream}});
    }
  }
  const auto results = sdk(calls);
  ASSERT_EQ(results.size(), calls.size());
  for (std::size_t i = 0; i < results.size(); ++i)
    EXPECT_EQ(results[i], (Json{{"ok", true}, {"text", "hi there"}})) << calls[i].dump();

  for (const auto& [kind, client] : clients) {
    std::vector<hm_test::SeenRequest> seen;
    if (kind == "gemini") {
      for (auto path : {"/v1beta/models/m1:generateContent", "/v1beta/models/m1:streamGenerateContent",
                        "/v1beta/models/up-model:generateContent", "/v1beta/models/up-model:streamGenerateContent"})
        for (auto& s : fake.seen(path)) seen.push_back(s);
    } else {
      seen = fake.seen(kind == "anthropic"     ? "/v1/messages"
                       : kind == "openai-chat" ? "/v1/chat/completions"
                                               : "/v1/responses");
    }
    ASSERT_EQ(seen.size(), 4u) << kind;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const bool local = i >= 2;
      if (kind == "gemini") {
        // Legacy routes send the client's model, local ones the mapped one; never the route members.
        EXPECT_EQ(seen[i].target, std::string("/v1beta/models/") + (local ? "up-model" : "m1") +
                                      (i % 2 ? ":streamGenerateContent?alt=sse" : ":generateContent"));
        EXPECT_EQ(seen[i].body.find("__hm_"), std::string::npos) << seen[i].body;
        continue;
      }
      const Json body = Json::parse(seen[i].body);
      EXPECT_EQ(body["model"], local ? "up-model" : "m1") << kind << " " << i;
      if (kind == "anthropic") {
        EXPECT_EQ(body["max_tokens"], 4096);
      }
    }
  }
}

TEST_F(BridgeSdkClients, AChatClientOnAnAnthropicProviderSendsAWellTypedBody) {
  FakeUpstream fake;
  fake.on("/v1/messages", [](const hm_test::SeenRequest&, std::size_t index) {
    if (index == 0)
      return FakeAnswer{400, {}, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})"};
    return FakeAnswer{200, {}, fixture("anthropic.json")};
  });
  store("pa", "custom", "anthropic", fake.url());
  const Json calls = Json::array({{{"kind", "openai-chat"},
                                   {"base", url("/hm/bridge/pa/anthropic/v1")},
                                   {"key", bridge_key()},
                                   {"model", "claude-sonnet-4-5"}},
                                  {{"kind", "openai-chat"},
                                   {"base", url("/hm/bridge/pa/anthropic/v1")},
                                   {"key", bridge_key()},
                                   {"model", "claude-sonnet-4-5"}}});
  const auto results = sdk(calls);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ok"], false);
  EXPECT_EQ(results[0]["status"], 400);
  EXPECT_NE(results[0]["error"].get<std::string>().find("no"), std::string::npos) << results[0].dump();
  EXPECT_EQ(results[1], (Json{{"ok", true}, {"text", "hi there"}}));
  const auto seen = fake.seen("/v1/messages");
  ASSERT_EQ(seen.size(), 2u);

  // The body as TypeScript sees it: a messages request of the official SDK.
  const auto tsc =
      typescript_check("import type Anthropic from \"@anthropic-ai/sdk\";\nexport const body = " + seen[0].body +
                       " satisfies Anthropic.MessageCreateParams;\n");
  EXPECT_EQ(tsc.exit_code, 0) << tsc.out << "\n" << seen[0].body;
}

}  // namespace

}  // namespace bridge_test
