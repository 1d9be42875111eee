// Endpoint URLs, percent-encoding, the auth file and endpoint resolution.

#include "hm_client/endpoint.hpp"
#include "hm_client/auth.hpp"
#include "hm_client/http.hpp"

#include <gtest/gtest.h>

namespace {

using hm_client::RequestParts;
using hm_client::auth::AuthFile;
using hm_client::auth::EndpointOptions;
using hm_client::auth::ResolveError;
using hm_client::endpoint::ServerEndpoint;
using hm_client::endpoint::SocketSpec;

RequestParts at(std::string path, bool auth = true) {
  RequestParts r;
  r.path = std::move(path);
  r.auth = auth;
  return r;
}

TEST(PercentEncoding, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(hm_client::path_segment("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(hm_client::path_segment("~x-y_z.1"), "~x-y_z.1");
  EXPECT_EQ(hm_client::path_segment("\xc3\xbc"), "%C3%BC");
  EXPECT_EQ(hm_client::path_segment("+?"), "%2B%3F");
  EXPECT_EQ(hm_client::path_segment(""), "");
  EXPECT_EQ(hm_client::path_with_query("/ws/chat", {{"channel", "tui"}}), "/ws/chat?channel=tui");
  EXPECT_EQ(hm_client::path_with_query("/ws/chat", {{"a", std::nullopt}, {"b", "1"}}), "/ws/chat?b=1");
  EXPECT_EQ(hm_client::path_with_query("/ws/chat", {{"a", std::nullopt}}), "/ws/chat");
  EXPECT_EQ(hm_client::append_query_param("/ws/chat?channel=tui", "chat_id", "a b"),
            "/ws/chat?channel=tui&chat_id=a%20b");
  EXPECT_EQ(hm_client::append_query_param("/ws/tunnels", "chat_id", "a b"), "/ws/tunnels?chat_id=a%20b");
}

TEST(ServerEndpoint, JoinsPathsAndFormsTheHeaderAndSocketUrls) {
  EXPECT_EQ(hm_client::endpoint::normalize_base_url("http://127.0.0.1:12358/hm///"), "http://127.0.0.1:12358/hm");
  const ServerEndpoint plain{"http://127.0.0.1:12358/hm/", std::nullopt};
  EXPECT_EQ(plain.http_url(at("//api/agents")), "http://127.0.0.1:12358/hm/api/agents");
  EXPECT_EQ(plain.http_url(at("api/agents")), "http://127.0.0.1:12358/hm/api/agents");
  EXPECT_EQ(plain.authorization_header(at("/api/agents")), std::nullopt);

  const ServerEndpoint remote{"https://192.0.2.10/hm", "a b+/c"};
  EXPECT_EQ(remote.websocket_url(SocketSpec{"/ws/chat?channel=tui", true}),
            "wss://192.0.2.10/hm/ws/chat?channel=tui&token=a%20b%2B%2Fc");
  EXPECT_EQ(remote.websocket_url(SocketSpec{"/ws/tunnels", false}), "wss://192.0.2.10/hm/ws/tunnels");

  const ServerEndpoint upper{"HTTP://127.0.0.1:12358/hm", "t"};
  EXPECT_EQ(upper.websocket_url(SocketSpec{"/ws/sessions", true}), "HTTP://127.0.0.1:12358/hm/ws/sessions?token=t");

  const ServerEndpoint blanks = plain.with_token("  tok\xe2\x80\x83 ");
  EXPECT_EQ(blanks.authorization_header(at("/api/x")), "Bearer tok");
  EXPECT_EQ(blanks.authorization_header(at("/api/x", false)), std::nullopt);
  EXPECT_EQ(blanks.websocket_url(SocketSpec{"/ws/sessions", true}),
            "ws://127.0.0.1:12358/hm/ws/sessions?token=%20%20tok%E2%80%83%20");
}

TEST(AuthFile, IsReadStrictly) {
  auto ok = hm_client::auth::parse_auth_file("\n {\"token\": \"abc\", \"port\": 12358, \"mcp_token\": \"m\"}\r\n\t");
  ASSERT_TRUE(ok.ok()) << ok.error().what();
  EXPECT_EQ(ok->port, 12358);
  EXPECT_EQ(ok->token, "abc");

  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {R"({"token": "abc"})", "failed to decode response body: missing field `port`"},
      {R"({"port": 70000, "token": "abc"})", "failed to decode response body: invalid value: integer `70000`"},
      {R"({"port": 1, "token": "a", "token": "b"})", "failed to decode response body: duplicate field `token`"},
      {R"({"port": 1, "token": "a"} x)", "failed to decode response body: trailing characters at line 1 column"},
      {"", "failed to decode response body: "},
  };
  for (const auto& c : bad) {
    auto parsed = hm_client::auth::parse_auth_file(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text;
    EXPECT_TRUE(std::string(parsed.error().what()).starts_with(c.message)) << parsed.error().what();
    EXPECT_NE(std::string(parsed.error().what()).find("line"), std::string::npos) << parsed.error().what();
  }
}

TEST(AuthFile, PathPrecedence) {
  using hm_client::auth::auth_file_path;
  EXPECT_EQ(auth_file_path(std::nullopt, std::nullopt, std::nullopt), "./.hollowmere/auth.json");
  EXPECT_EQ(auth_file_path(std::nullopt, "/d", "/h"), "/d/auth.json");
  EXPECT_EQ(auth_file_path(std::nullopt, std::nullopt, "/h"), "/h/.hollowmere/auth.json");
  EXPECT_EQ(auth_file_path("/x/a.json", "/d", "/h"), "/x/a.json");
}

struct ResolveCase {
  std::optional<std::string> base_url;
  std::optional<std::string> token;
  std::optional<AuthFile> file;
  bool require_auth;
  // Either the endpoint with its labels or the error text.
  std::string base;
  std::optional<std::string> endpoint_token;
  std::string base_source;
  std::string token_source;
  std::string error;
};

TEST(ResolveEndpoint, RulesInOrder) {
  const AuthFile file{12358, "filetok"};
  const AuthFile on80{80, "filetok"};
  const ResolveCase cases[] = {
      // A given token wins and is never checked against anything.
      {"http://example.com/hm/", "", file, true, "http://example.com/hm", "", "args", "args", ""},
      {std::nullopt, "t", file, true, "http://127.0.0.1:12358/hm", "t", "default", "args", ""},
      // The auth file alone.
      {std::nullopt, std::nullopt, file, true, "http://127.0.0.1:12358/hm", "filetok", "auth-file", "auth-file", ""},
      {"http://127.0.0.1:12358/hm/", std::nullopt, file, true, "http://127.0.0.1:12358/hm", "filetok", "args",
       "auth-file", ""},
      // The base URL goes on in the form that was judged.
      {"HTTP://127.1:12358/a/../hm", std::nullopt, file, true, "http://127.0.0.1:12358/hm", "filetok", "args",
       "auth-file", ""},
      {"http://127.0.0.1:12358\\@127.0.0.2:9/hm", std::nullopt, file, true, "http://127.0.0.1:12358/@127.0.0.2:9/hm",
       "filetok", "args", "auth-file", ""},
      {"http://127.0.0.1/hm", std::nullopt, on80, true, "http://127.0.0.1/hm", "filetok", "args", "auth-file", ""},
      {"http://127.0.0.1/hm", std::nullopt, file, true, "", std::nullopt, "", "",
       "refusing to reuse local auth for http://127.0.0.1/hm; pass --token explicitly"},
      {"http://localhost:12358/hm", std::nullopt, file, true, "", std::nullopt, "", "",
       "refusing to reuse local auth for http://localhost:12358/hm; pass --token explicitly"},
      {"http://127.0.0.1:4000/hm", std::nullopt, file, true, "", std::nullopt, "", "",
       "refusing to reuse local auth for http://127.0.0.1:4000/hm; pass --token explicitly"},
      {"https://127.0.0.1:12358/hm", std::nullopt, file, true, "", std::nullopt, "", "",
       "refusing to reuse local auth for https://127.0.0.1:12358/hm; pass --token explicitly"},
      {"not a url", std::nullopt, file, true, "", std::nullopt, "", "", "invalid base url: not a url"},
      // Without the file.
      {std::nullopt, std::nullopt, std::nullopt, true, "", std::nullopt, "", "", "auth is required"},
      {std::nullopt, std::nullopt, std::nullopt, false, "http://127.0.0.1:12358/hm", std::nullopt, "default", "none",
       ""},
      {"http://x/hm/", std::nullopt, std::nullopt, false, "http://x/hm", std::nullopt, "args", "none", ""},
      // A base URL without require_auth does not take the file's token.
      {"http://127.0.0.1:12358/hm", std::nullopt, file, false, "http://127.0.0.1:12358/hm", std::nullopt, "args",
       "none", ""},
  };
  for (const auto& c : cases) {
    const std::string label = c.base_url.value_or("(none)");
    EndpointOptions options{c.base_url, "args", c.token, "args"};
    auto resolved = hm_client::auth::resolve_endpoint(options, c.file, c.require_auth);
    if (!c.error.empty()) {
      ASSERT_FALSE(resolved.ok()) << label;
      EXPECT_EQ(std::string(resolved.error().what()), c.error) << label;
      continue;
    }
    ASSERT_TRUE(resolved.ok()) << label << ": " << resolved.error().what();
    EXPECT_EQ(resolved->endpoint.base_url, c.base) << label;
    EXPECT_EQ(resolved->endpoint.token, c.endpoint_token) << label;
    EXPECT_EQ(resolved->base_url_source, c.base_source) << label;
    EXPECT_EQ(resolved->token_source, c.token_source) << label;
  }
}

}  // namespace
