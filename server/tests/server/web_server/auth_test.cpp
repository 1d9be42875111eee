#include "server/web_server/auth.hpp"

#include "common/json.hpp"

#include <gtest/gtest.h>

namespace server::web_server::auth {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::tcp;

const std::string kService(64, 'a');
const std::string kMcp(64, 'b');

AuthState tokens() {
  return AuthState{std::make_shared<const AuthToken>(kService), std::make_shared<const AuthToken>(kMcp)};
}

struct RequestSpec {
  std::string path = "/hm/api/settings";
  std::optional<std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> peer = "127.0.0.1";
};

http::Request make(const RequestSpec& spec) {
  http::Request r;
  r.path = spec.path;
  r.query = spec.query;
  if (spec.peer) r.peer = tcp::endpoint(make_address(*spec.peer), 40000);
  for (const auto& [name, value] : spec.headers) r.message.insert(name, value);
  return r;
}

RequestSpec local(std::vector<std::pair<std::string, std::string>> headers = {}) {
  RequestSpec spec;
  spec.headers = {{"Host", "127.0.0.1:12358"}};
  spec.headers.insert(spec.headers.end(), headers.begin(), headers.end());
  return spec;
}

TEST(Auth, TokenExtraction) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> query;
    std::optional<std::string> token;
  };
  const Case cases[] = {
      // The bearer header wins and the query is not read, even for an empty bearer token.
      {{{"Authorization", "Bearer wrong"}}, "token=right", "wrong"},
      {{{"Authorization", "bearer  padded \t"}}, std::nullopt, "padded"},
      // Other schemes, the scheme in capitals and a bare scheme word are no bearer token.
      {{{"Authorization", "Basic abc"}}, "token=right", "right"},
      {{{"Authorization", "BEARER abc"}}, std::nullopt, std::nullopt},
      {{{"Authorization", "Bearer"}}, "token=right", "right"},
      {{{"Authorization", ""}}, "token=right", "right"},
      {{{"Authorization", "Bearer \x80x"}}, "token=right", "right"},
      {{}, "a=1&token=x%2By", "x+y"},
      {{}, "token=a+b", "a+b"},
      {{}, "token=first&token=second", "first"},
      {{}, "Token=x", std::nullopt},
      {{}, "tokenx=1&token=", ""},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RequestSpec spec;
    spec.headers = c.headers;
    spec.query = c.query;
    EXPECT_EQ(extract_token(make(spec)), c.token) << (c.query ? *c.query : "-");
  }
}

TEST(Auth, UrlDecodeKeepsWhatIsNoEscapeAndWhatIsNoUtf8) {
  EXPECT_EQ(url_decode("a%2Bb"), "a+b");
  EXPECT_EQ(url_decode("a+b"), "a+b");
  EXPECT_EQ(url_decode("%e2%82%ac"), "\xe2\x82\xac");
  EXPECT_EQ(url_decode("100%"), "100%");
  EXPECT_EQ(url_decode("%4"), "%4");
  EXPECT_EQ(url_decode("%zz%41"), "%zzA");
  EXPECT_EQ(url_decode("%ff"), "%ff");
}

TEST(Auth, WhichTokenEachPathTakes) {
  const AuthState auth = tokens();
  struct Case {
    std::string path;
    std::string presented;
    bool authorized;
  };
  const Case cases[] = {
      {"/hm/api/settings", kService, true},
      {"/hm/api/settings", kMcp, false},
      {"/hm/mcp", kMcp, true},
      {"/hm/mcp", kService, false},
      {"/hm/api/settings", kService.substr(0, 63), false},
      {"/hm/api/settings", std::string(64, 'A'), false},
      {"/hm/api/settings", kService + "a", false},
  };
  for (const auto& c : cases) {
    RequestSpec spec;
    spec.path = c.path;
    spec.headers = {{"Authorization", "Bearer " + c.presented}};
    EXPECT_EQ(request_is_authorized(auth, make(spec)), c.authorized) << c.path << " " << c.presented;
  }
}

TEST(Auth, RefusalsOfTheTokenGroup) {
  const AuthState auth = tokens();
  RequestSpec spec;
  auto refused = require_auth(auth, make(spec));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result(), http::Status::unauthorized);
  EXPECT_TRUE(refused->body().empty());

  spec.path = "/hm/mcp";
  spec.headers = {{"Authorization", "Bearer " + kService}};
  refused = require_auth(auth, make(spec));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->result(), http::Status::unauthorized);
  EXPECT_EQ((*refused)[http::Field::content_type], "application/json");
  EXPECT_EQ(refused->body(),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32001,\"message\":\"Unauthorized \xe2\x80\x94 "
            "Hollowmere MCP requires a token. Restart your coding agent so it reloads the MCP config written by the "
            "Hollowmere daemon (includes ?token=\xe2\x80\xa6 in the URL).\"}}");
}

TEST(Auth, LoopbackHosts) {
  for (const char* yes : {"localhost", "LOCALHOST:12358", " 127.0.0.1 ", "[::1]:12358", "[::1]", "::1",
                          "localhost:+080", "127.0.0.1:0", "localhost:65535"})
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  for (const char* no : {"::1:12358", "localhost:99999", "localhost:", "localhost:+", "localhost:-1", "127.0.0.2",
                         "[::2]:80", "[::1]x", "[::1]:", "evil.example", "localhost.evil:80", "127.0.0.1:80:80", ""})
    EXPECT_FALSE(is_loopback_host(no)) << no;
}

TEST(Auth, WhatCountsAsLoopback) {
  EXPECT_TRUE(request_is_loopback(make(local())));
  RequestSpec v6 = local();
  v6.peer = "::1";
  EXPECT_TRUE(request_is_loopback(make(v6)));

  struct Case {
    const char* why;
    RequestSpec spec;
  };
  std::vector<Case> refused;
  {
    RequestSpec s = local();
    s.peer = std::nullopt;
    refused.push_back({"no peer", s});
  }
  {
    RequestSpec s = local();
    s.peer = "::ffff:127.0.0.1";
    refused.push_back({"mapped peer", s});
  }
  {
    RequestSpec s = local();
    s.peer = "192.168.1.5";
    refused.push_back({"remote peer", s});
  }
  {
    RequestSpec s;
    s.headers = {{"Host", "evil.example"}};
    refused.push_back({"foreign host", s});
  }
  refused.push_back({"no host", RequestSpec{}});
  for (const char* header : {"tailscale-funnel-request", "X-Forwarded-For", "x-forwarded-host", "Forwarded"})
    refused.push_back({header, local({{header, "1"}})});
  for (const auto& c : refused) EXPECT_FALSE(request_is_loopback(make(c.spec))) << c.why;
}

TEST(Auth, ParseOrigin) {
  EXPECT_EQ(parse_origin("HTTP://LocalHost:12358///"), (ParsedOrigin{"http", "localhost", 12358}));
  EXPECT_EQ(parse_origin("http://[::1]"), (ParsedOrigin{"http", "::1", 80}));
  EXPECT_EQ(parse_origin("https://x.example"), (ParsedOrigin{"https", "x.example", 443}));
  EXPECT_EQ(parse_origin("http://localhost:80"), parse_origin("http://localhost"));
  EXPECT_EQ(parse_origin("ws://a"), (ParsedOrigin{"ws", "a", 80}));
  EXPECT_EQ(parse_origin("ftp://a"), (ParsedOrigin{"ftp", "a", 21}));
  EXPECT_EQ(parse_origin("hollowmere://localhost"), (ParsedOrigin{"hollowmere", "localhost", std::nullopt}));
  EXPECT_FALSE(parse_origin("null"));
  EXPECT_FALSE(parse_origin("file:///etc"));
  EXPECT_FALSE(parse_origin("mailto:x@y"));
}

TEST(Auth, LocalOrigins) {
  for (const char* yes : {"http://localhost:12358", "http://127.0.0.1:12358", "http://[::1]:12358",
                          "hollowmere://localhost", "http://hollowmere.localhost"})
    EXPECT_TRUE(local_request_origin_allowed(yes, 12358)) << yes;
  for (const char* no :
       {"https://localhost:12358", "http://localhost:12359", "http://localhost", "hollowmere://localhost:1",
        "hollowmere://other", "http://hollowmere.localhost:8080", "http://evil.example:12358", "null"})
    EXPECT_FALSE(local_request_origin_allowed(no, 12358)) << no;
}

TEST(Auth, DashboardOriginsForPairing) {
  const std::vector<std::string> tunnels = {"not a url", "https://abc.tunnel.example/"};
  auto with_origin = [](std::optional<std::string> origin) {
    http::Fields fields;
    if (origin) fields.insert(http::Field::origin, *origin);
    return fields;
  };
  EXPECT_TRUE(headers_have_allowed_dashboard_origin(with_origin(std::nullopt), 12358, tunnels));
  EXPECT_TRUE(headers_have_allowed_dashboard_origin(with_origin("http://localhost:12358"), 12358, tunnels));
  EXPECT_TRUE(headers_have_allowed_dashboard_origin(with_origin("http://localhost:5181"), 12358, tunnels));
  EXPECT_TRUE(headers_have_allowed_dashboard_origin(with_origin("https://abc.tunnel.example"), 12358, tunnels));
  EXPECT_FALSE(headers_have_allowed_dashboard_origin(with_origin("http://abc.tunnel.example"), 12358, tunnels));
  EXPECT_FALSE(headers_have_allowed_dashboard_origin(with_origin("https://evil.example"), 12358, tunnels));
  EXPECT_FALSE(headers_have_allowed_dashboard_origin(with_origin("null"), 12358, tunnels));
  EXPECT_FALSE(headers_have_allowed_dashboard_origin(with_origin("http://127.0.0.1:5181"), 12358, tunnels));
}

TEST(Auth, BridgeAccessNeedsAKeyFromThisMachineWhateverThePage) {
  const std::string bridge(64, 'c');
  const std::string agent(64, 'd');
  AuthState auth = tokens();
  auth.bridge_token = std::make_shared<const AuthToken>(bridge);
  auth.local_agent_token.emplace(AuthToken(agent));
  struct Case {
    const char* why;
    RequestSpec spec;
    bool allowed;
  };
  std::vector<Case> cases = {
      // Another account on this machine is loopback too.
      {"local client without Origin or key", local(), false},
      {"local page without a key", local({{"Origin", "http://localhost:12358"}}), false},
      {"desktop window without a key", local({{"Origin", "hollowmere://localhost"}}), false},
      {"the service token", local({{"Authorization", "Bearer " + kService}}), true},
      {"the bridge token as an OpenAI client sends it", local({{"Authorization", "Bearer " + bridge}}), true},
      {"the bridge token as an Anthropic client sends it", local({{"x-api-key", bridge}}), true},
      {"the bridge token as a Gemini client sends it", local({{"x-goog-api-key", " " + bridge}}), true},
      {"the local-agent token", local({{"x-api-key", agent}}), true},
      {"other site with the token",
       local({{"Origin", "https://evil.example"}, {"Authorization", "Bearer " + kService}}), true},
      {"the MCP token", local({{"Authorization", "Bearer " + kMcp}}), false},
      {"a wrong key", local({{"x-api-key", std::string(64, 'e')}}), false},
      {"forwarded, even with the token",
       local({{"X-Forwarded-For", "1.2.3.4"}, {"Authorization", "Bearer " + kService}}), false},
  };
  RequestSpec query = local();
  query.query = "token=" + bridge;
  cases.push_back({"the bridge token as query", query, true});
  for (const auto& c : cases) EXPECT_EQ(local_bridge_access_allowed(make(c.spec), auth), c.allowed) << c.why;

  auto unkeyed = require_local_bridge(auth, make(local()));
  ASSERT_TRUE(unkeyed);
  EXPECT_EQ(unkeyed->result(), http::Status::unauthorized);
  auto forwarded = require_local_bridge(auth, make(local({{"Forwarded", "for=1.2.3.4"}, {"x-api-key", bridge}})));
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->result(), http::Status::forbidden);
  EXPECT_FALSE(require_local_bridge(auth, make(local({{"x-api-key", bridge}}))));
  // A rotated local-agent token opens it at once; the old one no longer does.
  const std::string rotated(64, 'f');
  auth.local_agent_token->replace(AuthToken(rotated));
  EXPECT_FALSE(require_local_bridge(auth, make(local({{"x-api-key", rotated}}))));
  EXPECT_TRUE(require_local_bridge(auth, make(local({{"x-api-key", agent}}))));
}

// Each header the checks read counts by its first field of that name, its
// name in any case, wherever it stands among the others.
TEST(Auth, TheBridgeChecksReadTheFirstFieldOfEachNameInAnyCase) {
  const std::string bridge(64, 'c');
  AuthState auth = tokens();
  auth.bridge_token = std::make_shared<const AuthToken>(bridge);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* why;
    Headers headers;
    std::optional<http::Status> refusal;  // none: admitted
  };
  const Headers filler = {{"Content-Type", "application/json"}, {"User-Agent", "x"}, {"Accept", "*/*"}};
  const auto among = [&](Headers headers) {
    Headers out = filler;
    out.insert(out.begin() + 1, headers.begin(), headers.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"host and key among others", among({{"Host", "localhost:12358"}, {"X-API-KEY", bridge}}), std::nullopt},
      {"host in upper case", {{"HOST", "127.0.0.1:12358"}, {"x-api-key", bridge}}, std::nullopt},
      {"a second host does not count",
       {{"Host", "evil.example"}, {"Host", "localhost"}, {"x-api-key", bridge}},
       http::Status::forbidden},
      {"the first host is the loopback one",
       {{"Host", "localhost"}, {"Host", "evil.example"}, {"x-api-key", bridge}},
       std::nullopt},
      {"a host with a control character", {{"Host", "localhost\x01"}, {"x-api-key", bridge}}, http::Status::forbidden},
      {"an empty host", {{"Host", ""}, {"x-api-key", bridge}}, http::Status::forbidden},
      {"no host", among({{"x-api-key", bridge}}), http::Status::forbidden},
      {"forwarding headers in any case, empty",
       {{"Host", "localhost"}, {"TAILSCALE-Funnel-Request", ""}, {"x-api-key", bridge}},
       http::Status::forbidden},
      {"x-forwarded-host last",
       {{"Host", "localhost"}, {"x-api-key", bridge}, {"X-Forwarded-HOST", "a"}},
       http::Status::forbidden},
      {"forwarded in upper case",
       {{"Host", "localhost"}, {"FORWARDED", "for=x"}, {"x-api-key", bridge}},
       http::Status::forbidden},
      {"a header that only begins like a forwarding one",
       {{"Host", "localhost"}, {"x-forwarded-forx", "1"}, {"x-api-key", bridge}},
       std::nullopt},
      {"the gemini key in mixed case", {{"Host", "localhost"}, {"X-Goog-Api-Key", bridge}}, std::nullopt},
      {"a second x-api-key does not count",
       {{"Host", "localhost"}, {"x-api-key", "wrong"}, {"x-api-key", bridge}},
       http::Status::unauthorized},
      {"a wrong x-api-key beside a right gemini key",
       {{"Host", "localhost"}, {"x-api-key", "wrong"}, {"x-goog-api-key", bridge}},
       std::nullopt},
      {"a key with a control character",
       {{"Host", "localhost"}, {"x-api-key", bridge + "\x01"}},
       http::Status::unauthorized},
      {"the first authorization is not a bearer one",
       {{"Host", "localhost"}, {"Authorization", "Basic abc"}, {"Authorization", "Bearer " + bridge}},
       http::Status::unauthorized},
      {"a wrong bearer beside a right x-api-key",
       {{"Host", "localhost"}, {"authorization", "bearer wrong"}, {"x-api-key", bridge}},
       std::nullopt},
      {"a bearer with a control character, then a right x-api-key",
       {{"Host", "localhost"}, {"Authorization", "Bearer " + bridge + "\x7f"}, {"x-api-key", bridge}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    RequestSpec spec;
    spec.headers = c.headers;
    const http::Request request = make(spec);
    const auto refusal = require_local_bridge(auth, request);
    EXPECT_EQ(refusal ? std::optional(refusal->result()) : std::nullopt, c.refusal) << c.why;
    EXPECT_EQ(local_bridge_access_allowed(request, auth), !c.refusal) << c.why;
    EXPECT_EQ(request_is_loopback(request), c.refusal != http::Status::forbidden) << c.why;
  }
}

TEST(Auth, OwnerCookies) {
  EXPECT_EQ(owner_cookie_headers(std::string("tok")),
            (std::array<std::string, 2>{"hm_owner=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax",
                                        "hm_owner=tok; Path=/hm/; Secure; HttpOnly; SameSite=Lax"}));
  EXPECT_EQ(owner_cookie_headers(std::nullopt),
            (std::array<std::string, 2>{"hm_owner=; Path=/; Max-Age=0; Secure; HttpOnly; SameSite=Lax",
                                        "hm_owner=; Path=/hm/; Max-Age=0; Secure; HttpOnly; SameSite=Lax"}));
}

}  // namespace
}  // namespace server::web_server::auth
