// The host web search on the bridge's routes: a chat provider (a loopback
// stand-in, its cloud cannot run here) that calls "hollowmere_web_search",
// and the search helper of our own (tests/peers/fake_search_tool.mjs).

#include "server/web_server/api_bridge/web_search.hpp"
#include "tests/server/api_bridge/bridge_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tools = server::web_server::api_bridge::server_tools;
using bridge_test::error_body;
using common::Json;
using hm_test::FakeAnswer;
using hm_test::FakeUpstream;
using hm_test::SeenRequest;

constexpr const char* kWebSearchTool =
    R"({"type":"web_search_20250305","name":"web_search","allowed_domains":["a.com"]})";

std::string chat_answer(const Json& message, const std::string& finish) {
  return Json{{"id", "c1"},
              {"object", "chat.completion"},
              {"created", 1},
              {"model", "up"},
              {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
              {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}}}
      .dump();
}

Json call_of(const std::string& id, const std::string& name, const std::string& arguments) {
  return {{"id", id}, {"type", "function"}, {"function", {{"name", name}, {"arguments", arguments}}}};
}

FakeAnswer json_answer(std::string body, int status = 200) {
  return FakeAnswer{status, {{"content-type", "application/json"}}, std::move(body)};
}

FakeAnswer search_call() {
  return json_answer(chat_answer({{"role", "assistant"},
                                  {"content", nullptr},
                                  {"tool_calls", {call_of("call_1", "hollowmere_web_search", R"({"query":"x"})")}}},
                                 "tool_calls"));
}

FakeAnswer final_text() { return json_answer(chat_answer({{"role", "assistant"}, {"content", "found it"}}, "stop")); }

// The service with one enabled source and the fake helper (or a program
// that cannot run) as its search tool.
class BridgeWebSearch : public bridge_test::BridgeSdkClients {
 protected:
  virtual bool helper_runs() const { return true; }
  virtual std::string helper_mode() const { return ""; }

  void SetUp() override {
    const auto fake = home() / "fake.mjs";
    fs::create_directories(home());
    fs::copy_file(hm_test::source_path("tests/peers/fake_search_tool.mjs"), fake, fs::copy_options::overwrite_existing);
    hm_test::write_file(home() / "fake.mjs.json",
                        Json{{"FAKE_SEARCH_RECORD", record_.string()}, {"FAKE_SEARCH_MODE", helper_mode()}}.dump());
    const auto tool = helper_runs() ? fake : home() / "not-a-program";
    hm_test::write_file(home() / "not-a-program", "plain text");
    hm_test::write_file(
        data() / "settings.json",
        Json{{"search_tool", {{"stdio_path", tool.string()}, {"sources", {{"tavily", {{"enabled", true}}}}}}}}.dump());
    BridgeSdkClients::SetUp();
  }

  std::vector<Json> received() const {
    std::vector<Json> out;
    if (!fs::exists(record_)) return out;
    const auto text = hm_test::read_file(record_);
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(Json::parse(text.substr(at, nl - at)));
    return out;
  }

  Reply ask(const std::string& tools) {
    return post("/hm/local-api/pc/claude-anthropic/openai-chat/v1/messages",
                R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"hi"}],"tools":)" + tools + "}",
                {key_header()});
  }

  fs::path record_ = home() / "received.jsonl";
};

TEST_F(BridgeWebSearch, AnAnthropicClientGetsTheAnswerAfterTheHostsSearch) {
  FakeUpstream fake;
  fake.on("/v1/chat/completions", [](const SeenRequest& seen, std::size_t) {
    return seen.body.find(R"("role":"tool")") == std::string::npos ? search_call() : final_text();
  });
  store("pc", "custom", "openai-chat", fake.url());
  const std::string base = url("/hm/local-api/pc/claude-anthropic/openai-chat");
  Json calls = Json::array();
  for (bool stream : {false, true})
    calls.push_back({{"kind", "anthropic"},
                     {"base", base},
                     {"key", bridge_key()},
                     {"model", "m"},
                     {"stream", stream},
                     {"tools", Json::array({Json::parse(kWebSearchTool)})}});
  const auto results = sdk(calls);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) EXPECT_EQ(result, (Json{{"ok", true}, {"text", "found it"}}));

  const auto seen = fake.seen("/v1/chat/completions");
  ASSERT_EQ(seen.size(), 4u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    const auto body = Json::parse(seen[i].body);
    EXPECT_FALSE(body.value("stream", false));
    ASSERT_EQ(body["tools"].size(), 1u) << body.dump();
    EXPECT_EQ(body["tools"][0]["type"], "function");
    EXPECT_EQ(body["tools"][0]["function"]["name"], "hollowmere_web_search");
    EXPECT_EQ(seen[i].body.find("web_search_20250305"), std::string::npos);
    if (i % 2 == 0) continue;
    // The search's result ends the next request.
    const auto& last = body["messages"].back();
    EXPECT_EQ(last["role"], "tool");
    EXPECT_EQ(last["tool_call_id"], "call_1");
    const auto output = last["content"].is_string() ? last["content"].get<std::string>() : last["content"].dump();
    EXPECT_TRUE(output.starts_with(R"({"provider":"fake","query":"x","results":[{"index":1,"title":"A title",)"))
        << output;
  }
  const auto helper = received();
  ASSERT_EQ(helper.size(), 2u);
  for (const auto& line : helper) {
    EXPECT_EQ(line["params"]["query"], "x");
    EXPECT_EQ(line["params"]["includeDomains"], Json::array({"a.com"}));
  }
}

TEST_F(BridgeWebSearch, RoundsAreBoundedAndNeverMixedWithTheClientsTools) {
  FakeUpstream fake;
  fake.on("/v1/chat/completions", [](const SeenRequest&, std::size_t) { return search_call(); });
  store("pc", "custom", "openai-chat", fake.url());
  auto reply = ask(std::string("[") + kWebSearchTool + "]");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body, error_body("web search fallback exceeded the maximum internal tool-call rounds"));
  EXPECT_EQ(fake.seen("/v1/chat/completions").size(), 4u);
  EXPECT_EQ(received().size(), 4u);  // the fourth round's search ran too

  FakeUpstream mixed;
  mixed.on("/v1/chat/completions", [](const SeenRequest&, std::size_t) {
    return json_answer(chat_answer({{"role", "assistant"},
                                    {"content", nullptr},
                                    {"tool_calls",
                                     {call_of("call_1", "hollowmere_web_search", R"({"query":"x"})"),
                                      call_of("call_2", "read_file", R"({"path":"a"})")}}},
                                   "tool_calls"));
  });
  store("pc", "custom", "openai-chat", mixed.url());
  reply = ask(std::string("[") + kWebSearchTool +
              R"(,{"name":"read_file","input_schema":{"type":"object","properties":{"path":{"type":"string"}}}}])");
  EXPECT_EQ(reply.status, 502);
  EXPECT_EQ(reply.body,
            error_body("web search fallback cannot be mixed with client tool calls in the same model turn"));
  EXPECT_EQ(mixed.seen("/v1/chat/completions").size(), 1u);
}

TEST_F(BridgeWebSearch, AContentRiskAfterASearchCarriesTheFallbacksHint) {
  FakeUpstream fake;
  fake.on("/v1/chat/completions", [](const SeenRequest&, std::size_t index) {
    if (index == 0) return search_call();
    return json_answer(R"({"error":{"message":"Content Exists Risk","type":"invalid_request_error"}})", 400);
  });
  store("pc", "deepseek", "openai-chat", fake.url());
  const auto reply = ask(std::string("[") + kWebSearchTool + "]");
  EXPECT_EQ(reply.status, 400);
  const auto body = Json::parse(reply.body);
  EXPECT_EQ(body["error"]["code"], "upstream_content_risk");
  EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(
      "Web search fallback failed after sending search results to the upstream model"))
      << reply.body;
  EXPECT_EQ(body["error"]["upstream_error"]["message"], "Content Exists Risk");
}

// Same format on both sides, but a model without the provider's own web
// search: the call is translated, and only the host's tool goes upstream.
TEST_F(BridgeWebSearch, AnAnthropicProviderGetsTheHostsToolInPlaceOfItsOwn) {
  FakeUpstream fake;
  fake.on("/v1/messages", [](const SeenRequest& seen, std::size_t) {
    const bool answered = seen.body.find(R"("tool_result")") != std::string::npos;
    const Json content = answered ? Json::array({{{"type", "text"}, {"text", "found it"}}})
                                  : Json::array({{{"type", "tool_use"},
                                                  {"id", "tu_1"},
                                                  {"name", "hollowmere_web_search"},
                                                  {"input", {{"query", "x"}}}}});
    return json_answer(Json{{"id", "msg_1"},
                            {"type", "message"},
                            {"role", "assistant"},
                            {"model", "m"},
                            {"content", content},
                            {"stop_reason", answered ? "end_turn" : "tool_use"},
                            {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}
                           .dump());
  });
  store("pa", "custom", "anthropic", fake.url());
  const auto reply =
      post("/hm/local-api/pa/claude-anthropic/anthropic/v1/messages",
           std::string(R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"hi"}],"tools":[)") +
               kWebSearchTool + "]}",
           {key_header()});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("found it"), std::string::npos) << reply.body;
  const auto seen = fake.seen("/v1/messages");
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& request : seen) {
    EXPECT_EQ(request.body.find("web_search_20250305"), std::string::npos) << request.body;
    const auto tools = Json::parse(request.body)["tools"];
    ASSERT_EQ(tools.size(), 1u) << request.body;
    EXPECT_EQ(tools[0]["name"], "hollowmere_web_search");
  }
  EXPECT_EQ(received().size(), 1u);
}

class BridgeWebSearchWithoutHelper : public BridgeWebSearch {
 protected:
  bool helper_runs() const override { return false; }
};

TEST_F(BridgeWebSearchWithoutHelper, TheModelLearnsTheSearchFailedAndGoesOn) {
  EXPECT_FALSE(running_->state()->search_runtime);
  FakeUpstream fake;
  fake.on("/v1/chat/completions", [](const SeenRequest& seen, std::size_t) {
    return seen.body.find(R"("role":"tool")") == std::string::npos ? search_call() : final_text();
  });
  store("pc", "custom", "openai-chat", fake.url());
  const auto reply = ask(std::string("[") + kWebSearchTool + "]");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_NE(reply.body.find("found it"), std::string::npos) << reply.body;
  const auto seen = fake.seen("/v1/chat/completions");
  ASSERT_EQ(seen.size(), 2u);
  const auto last = Json::parse(seen[1].body)["messages"].back();
  EXPECT_EQ(last["content"], R"({"provider":"hollowmere","error":"search provider runtime is not running"})");
}

class BridgeWebSearchDeafHelper : public BridgeWebSearch {
 protected:
  std::string helper_mode() const override { return "deaf"; }
};

boost::asio::awaitable<std::string> search_text(std::shared_ptr<common::search::SearchToolRuntime> runtime) {
  common::search::WebSearchRequest request;
  request.query = "waits";
  auto outcome = co_await runtime->search(std::move(request));
  co_return outcome.ok() ? std::string("answered") : std::string(outcome.error().what());
}

// The service's stop ends the helper first, and a search still waiting is
// answered then, not at its time limit.
TEST_F(BridgeWebSearchDeafHelper, TheServicesStopAnswersAWaitingSearch) {
  auto runtime = running_->state()->search_runtime;
  ASSERT_TRUE(runtime);
  auto waiting = boost::asio::co_spawn(io_, search_text(runtime), boost::asio::use_future);
  ASSERT_TRUE(hm_test::eventually([&] { return received().size() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  stop();
  const auto got = waiting.get();
  EXPECT_TRUE(got == "search provider runtime stopped" || got == "search provider stdout closed") << got;
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20));
  for (const auto& process : supervisor_->snapshots()) EXPECT_NE(process.label, "hm-search-tool");
}

TEST(HostWebSearchTool, ResultsAreFoldedCutAndNumbered) {
  common::search::WebSearchResponse response{"p", "q", {}, {"c"}};
  common::search::WebSearchResult result;
  result.title = std::string(5000, 't');
  result.url = "  https://a.com/\n";
  result.snippet = std::string(1000, 's');
  result.content = "two\n\n  words ";
  result.source = "   ";
  response.results.push_back(result);
  common::search::WebSearchRequest request;
  const auto output = Json::parse(tools::search_tool_result_content(response, request));
  const auto& first = output["results"][0];
  EXPECT_EQ(first["index"], 1);
  EXPECT_EQ(first["title"].get<std::string>().size(), 5000u);
  EXPECT_EQ(first["url"], "https://a.com/");
  EXPECT_FALSE(first.contains("source"));
  EXPECT_EQ(first["snippet"], std::string(797, 's') + "...");
  EXPECT_EQ(first["content"], "two words");
  EXPECT_FALSE(first.contains("score"));
  for (const auto& [size, limit] :
       std::vector<std::pair<std::string, std::size_t>>{{"low", 320}, {"high", 1600}, {"HIGH", 800}, {"", 800}}) {
    request.search_context_size = size;
    result.snippet = std::string(2000, 's');
    response.results = {result};
    const auto cut = Json::parse(tools::search_tool_result_content(response, request));
    EXPECT_EQ(cut["results"][0]["snippet"].get<std::string>().size(), limit) << size;
  }
  // Characters are counted, not bytes.
  std::string accented;
  for (int i = 0; i < 1000; ++i) accented += "\xc3\xa9";
  result.snippet = accented;
  response.results = {result};
  request.search_context_size.reset();
  const auto cut = Json::parse(tools::search_tool_result_content(response, request));
  EXPECT_EQ(cut["results"][0]["snippet"], accented.substr(0, 797 * 2) + "...");
}

namespace um = hm_ai_api_bridge::universal::model;

um::ServerToolDeclaration declared(um::ServerToolKind kind, const std::string& settings) {
  um::ServerToolDeclaration out;
  out.kind = kind;
  out.config = settings.empty() ? hm_ai_api_bridge::json::Raw::null() : hm_ai_api_bridge::json::Raw::parse(settings);
  return out;
}

TEST(HostWebSearchTool, PreparationTakesTheFirstDeclarationsSettings) {
  struct Case {
    const char* settings;
    std::vector<std::string> include;
    std::optional<std::uint64_t> max_results;
    std::optional<std::string> context;
  };
  const Case cases[] = {
      {R"({"allowed_domains":["  a.com ","",3]})", {"a.com"}, std::nullopt, std::nullopt},
      {R"({"include_domains":[],"allowed_domains":["a.com"]})", {}, std::nullopt, std::nullopt},
      {R"({"max_results":"5","maxResults":3})", {}, std::nullopt, std::nullopt},
      {R"({"max_results":-1})", {}, std::nullopt, std::nullopt},
      {R"({"max_results":5.5})", {}, std::nullopt, std::nullopt},
      {R"({"num_results":7,"search_context_size":" HIGH"})", {}, 7, " HIGH"},
      {"", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    um::UniversalRequest request;
    request.stream = true;
    request.server_tools = {declared(um::ServerToolKind::FileSearch, ""),
                            declared(um::ServerToolKind::WebSearch, c.settings),
                            declared(um::ServerToolKind::XSearch, R"({"allowed_domains":["x.com"]})")};
    ASSERT_TRUE(tools::request_needs_web_search_fallback(request));
    const auto fallback = tools::prepare_web_search_fallback(request);
    ASSERT_TRUE(fallback);
    EXPECT_TRUE(fallback->original_stream);
    EXPECT_FALSE(request.stream);
    EXPECT_EQ(fallback->search_defaults.include_domains, c.include);
    EXPECT_EQ(fallback->search_defaults.max_results, c.max_results);
    EXPECT_EQ(fallback->search_defaults.search_context_size, c.context);
    // Only the other kinds of server tool stay.
    ASSERT_EQ(request.server_tools.size(), 1u);
    EXPECT_EQ(request.server_tools[0].kind, um::ServerToolKind::FileSearch);
    ASSERT_EQ(request.tools.size(), 1u);
    EXPECT_EQ(request.tools[0].name, "hollowmere_web_search");
    EXPECT_EQ(request.tools[0].strict, false);
  }
}

TEST(HostWebSearchTool, ToolChoicesAndAToolAlreadyThere) {
  um::UniversalRequest request;
  request.server_tools = {declared(um::ServerToolKind::FileSearch, "")};
  EXPECT_FALSE(tools::request_needs_web_search_fallback(request));
  EXPECT_FALSE(tools::prepare_web_search_fallback(request));

  request.server_tools.push_back(declared(um::ServerToolKind::WebSearch, ""));
  request.tools.push_back(um::UniversalTool{"hollowmere_web_search", std::nullopt, std::nullopt, {}, std::nullopt});
  request.tool_choice = um::tool_choice::ServerTool{um::ServerToolKind::WebSearch};
  ASSERT_TRUE(tools::prepare_web_search_fallback(request));
  EXPECT_EQ(request.tools.size(), 1u);
  const auto* choice = std::get_if<um::tool_choice::Function>(&*request.tool_choice);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->name, "hollowmere_web_search");

  um::UniversalRequest file_choice;
  file_choice.server_tools = {declared(um::ServerToolKind::WebSearch, "")};
  file_choice.tool_choice = um::tool_choice::ServerTool{um::ServerToolKind::FileSearch};
  ASSERT_TRUE(tools::prepare_web_search_fallback(file_choice));
  EXPECT_TRUE(std::holds_alternative<um::tool_choice::ServerTool>(*file_choice.tool_choice));
}

TEST(HostWebSearchTool, CallArgumentsOverTheDefaults) {
  common::search::WebSearchRequest defaults;
  defaults.include_domains = {"d.com"};
  defaults.max_results = 4;
  const auto from = [&](const std::string& arguments) {
    return tools::search_request_from_tool_arguments(
        defaults, tools::HostToolCall{"c", hm_ai_api_bridge::json::Raw::parse(arguments)});
  };
  EXPECT_EQ(from(R"("just text")"), defaults);
  auto request = from(R"({"query":"   ","max_results":100,"include_domains":[],"search_context_size":""})");
  EXPECT_EQ(request.query, "");
  EXPECT_EQ(request.max_results, 100u);
  EXPECT_TRUE(request.include_domains.empty());
  EXPECT_EQ(request.search_context_size, "");
  request = from(R"({"query":" q ","maxResults":"2","allowed_domains":["a.com"],"exclude_domains":["b.com"]})");
  EXPECT_EQ(request.query, "q");
  EXPECT_EQ(request.max_results, 4u);  // the first key present holds no count
  EXPECT_EQ(request.include_domains, std::vector<std::string>{"a.com"});
  EXPECT_EQ(request.exclude_domains, std::vector<std::string>{"b.com"});
}

}  // namespace
