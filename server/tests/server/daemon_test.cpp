/*
 * Runs the daemon on a local port and checks it from outside, over HTTP, WebSockets, raw sockets
 * and the process table, and reads what it leaves in files and logs. Several tests walk the table
 * of mounted routes, so they cover a new route without naming it. Handlers passed in StartOptions,
 * keyed by method and path pattern, take a route's place, so a known body or status shows that a
 * request got past the guards. The fixture keeps the running service in running_; one begun with
 * try_start is moved there before stop().
 */
#include "server/daemon.hpp"

#include "common/auth/token.hpp"
#include "common/config.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"
#include "common/previews.hpp"
#include "common/process/registry.hpp"
#include "common/process/supervisor.hpp"
#include "common/quote.hpp"
#include "common/tunnels/manager.hpp"
#include "server/http/websocket.hpp"
#include "server/uploads/handlers.hpp"
#include "server/web_server/routes.hpp"
#include "support/accounts.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace server {
namespace {

namespace asio = boost::asio;
namespace sv = common::process::supervisor;
using hm_test::Headers;
using hm_test::HttpClient;
using web_server::RouteGroup;

class Service : public hm_test::ServiceTest {};

// regex_match must cover the whole text, so 63 or 65 digits fail, and so do capitals.
bool hex64(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{64}")); }

// Local addresses of the listening sockets on `port` in /proc/net/<table>, in its hexadecimal form.
std::vector<std::string> listeners(const std::string& table, std::uint16_t port) {
  std::ifstream in("/proc/net/" + table);
  std::vector<std::string> out;
  std::string line;
  // The first line of the table holds the column titles.
  std::getline(in, line);
  // Four hexadecimal digits and the terminator fit. Port 12358 becomes "3046"; capitals and
  // leading zeros match the way the kernel prints ports.
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is TCP's LISTEN, so established connections on the same port are passed over. An
    // entry such as "0100007F:3046" loses its last five characters, colon and port, and leaves
    // "0100007F".
    if (state == "0A" && local.size() > 5 && local.substr(local.size() - 4) == wanted)
      out.push_back(local.substr(0, local.size() - 5));
  }
  return out;
}

// A route as a client addresses it: every parameter segment filled in.
std::string target_of(std::string_view pattern) {
  // "/hm/bridge/{profile_id}/{target_api_type}/v1/models" becomes "/hm/bridge/x/x/v1/models".
  std::string out;
  std::string_view rest = pattern;
  while (!rest.empty()) {
    // Each round starts at a slash, which is dropped here and written back below; the pattern must
    // therefore begin with one. A trailing slash leaves an empty last part and so survives: "/hm/"
    // stays "/hm/".
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    out += "/";
    out += (part.size() > 2 && part.front() == '{') ? std::string("x") : std::string(part);
    // The remainder keeps its leading slash for the next round, and becomes empty after the last
    // part, which ends the loop.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return out;
}

// The prefix compared is the seven characters "/hm/ws/", slash included, so a path like "/hm/wsx"
// is no socket route.
bool socket_route(std::string_view path) { return path == "/hm/ws" || path.substr(0, 7) == "/hm/ws/"; }

// What a client must send for a WebSocket handshake. Requests to socket routes carry these so that
// an admitted one can be answered 101.
const Headers kUpgrade = {{"Upgrade", "websocket"},
                          {"Connection", "Upgrade"},
                          {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                          {"Sec-WebSocket-Version", "13"}};

// Sends each message back until the read yields nothing or a write fails; leaving the loop ends
// the coroutine and with it the session.
http::Handler echo_socket() {
  return [](http::Request&) {
    return http::ready(http::Upgrade{[](http::WebSocket& socket) -> asio::awaitable<void> {
      while (auto message = co_await socket.read())
        if (!co_await socket.write(message->data)) break;
    }});
  };
}

// Replies 200 with a fixed text, so that finding this text in a reply proves the handler ran. The
// lambda holds its own copy of the text because it outlives this call.
http::Handler answering(std::string body) {
  return [body](http::Request&) { return http::ready(http::text(http::Status::ok, body)); };
}

// Gives each mounted socket route the echo handler, under keys such as "GET /hm/ws/chat". A
// handshake that the guard admits then ends in 101 without needing the real session behind it.
StartOptions with_socket_handlers() {
  StartOptions options;
  for (const auto& route : web_server::mounted_routes())
    if (socket_route(route.path)) options.handlers.emplace("GET " + std::string(route.path), echo_socket());
  return options;
}

TEST(ServiceDaemon, TheDefaultPortIs12358) { EXPECT_EQ(ServerDaemon().port(), 12358); }

TEST_F(Service, StartsOnTheLoopbackAddressOnlyWithItsLinesAndAnOwnerOnlyAuthFile) {
  // The lines are printed while the service starts, so capturing has to begin before start().
  testing::internal::CaptureStdout();
  start();
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string port = std::to_string(port_);
  // Both lines form one search string, so they must stand next to each other and in this order.
  const std::string lines = "[Hollowmere] Web dashboard: http://127.0.0.1:" + port + "/hm/, serving from " +
                            common::quoted(std::filesystem::canonical(web_dist_)) +
                            "\n[Hollowmere] Web server listening on http://127.0.0.1:" + port + "\n";
  EXPECT_NE(out.find(lines), std::string::npos) << out;

  EXPECT_EQ(listeners("tcp", port_), std::vector<std::string>{"0100007F"});
  EXPECT_TRUE(listeners("tcp6", port_).empty());
  EXPECT_TRUE(hm_test::accepts(port_));
  EXPECT_FALSE(hm_test::accepts(port_, "127.0.0.2"));

  const auto file = common::config::data_dir() / "auth.json";
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(hm_test::mode_of(file) & 0777, 0600u);
  const auto auth = common::Json::parse(hm_test::read_file(file));
  EXPECT_EQ(auth["port"], port_);
  // A set merges equal values, so its size of 4 below means that no two of the tokens are the
  // same.
  std::set<std::string> tokens;
  for (const char* key : {"token", "mcp_token", "bridge_token", "agent_token"}) {
    ASSERT_TRUE(auth[key].is_string()) << key;
    EXPECT_TRUE(hex64(auth[key])) << key;
    tokens.insert(auth[key].get<std::string>());
  }
  EXPECT_EQ(tokens.size(), 4u);
  EXPECT_EQ(auth["token"], daemon_->token().value());
  EXPECT_EQ(auth["mcp_token"], daemon_->mcp_token().value());
}

// Each token route is asked with eleven credentials it must refuse and four it must admit, one
// connection for each request.
TEST_F(Service, EveryTokenGuardedRouteRefusesWhatIsNotItsToken) {
  // The guard is under test: what passes it reaches a stand-in handler.
  StartOptions options = with_socket_handlers();
  for (const auto& route : web_server::mounted_routes())
    if (route.group == RouteGroup::Token && !socket_route(route.path) && route.path != "/hm/api/pair/complete")
      options.handlers.emplace(std::string(boost::beast::http::to_string(route.method)) + " " + std::string(route.path),
                               web_server::not_implemented());
  start(std::move(options));
  const std::string service = daemon_->token().value();
  const std::string mcp = daemon_->mcp_token().value();
  std::string upper = service;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A token made only of digits has no upper case form. The "upper case" entry would then be the
  // right token, and its refusal could not be expected.
  ASSERT_NE(upper, service);
  std::string wrong = service;
  // One digit in the middle changes, so length and alphabet stay right and only a comparison of
  // the content can tell the two apart.
  wrong[40] = wrong[40] == '0' ? '1' : '0';

  // An absent query adds no question mark to the target, which is different from an empty query.
  struct Credential {
    std::string what;
    Headers headers;
    std::optional<std::string> query;
  };
  for (const auto& route : web_server::mounted_routes()) {
    if (route.group != RouteGroup::Token) continue;
    // The MCP route takes the MCP token and the others the service token; each is also asked with
    // the other's token and must refuse it.
    const bool is_mcp = route.path == "/hm/mcp";
    const std::string own = is_mcp ? mcp : service;
    const std::string other = is_mcp ? service : mcp;
    // Nine entries vary the header and two involve the query. The last one fixes the precedence:
    // once a bearer token is present it decides alone, and a right token in the query does not
    // rescue a wrong one. The upper case entry on the MCP route is a made-up value, since `upper`
    // is derived from the service token.
    const std::vector<Credential> refused = {
        {"no token", {}, std::nullopt},
        {"a wrong token of the right length", {{"Authorization", "Bearer " + wrong}}, std::nullopt},
        {"a prefix", {{"Authorization", "Bearer " + own.substr(0, 63)}}, std::nullopt},
        {"the token and more", {{"Authorization", "Bearer " + own + "0"}}, std::nullopt},
        {"the other service token", {{"Authorization", "Bearer " + other}}, std::nullopt},
        {"the bridge token", {{"Authorization", "Bearer " + daemon_->bridge_token().value()}}, std::nullopt},
        {"the local agent token",
         {{"Authorization", "Bearer " + daemon_->local_agent_token().snapshot().value()}},
         std::nullopt},
        {"upper case", {{"Authorization", "Bearer " + (is_mcp ? std::string(64, 'B') : upper)}}, std::nullopt},
        {"the scheme in capitals", {{"Authorization", "BEARER " + own}}, std::nullopt},
        {"another query key", {}, "Token=" + own},
        {"a wrong bearer beside the right query", {{"Authorization", "Bearer " + wrong}}, "token=" + own},
    };
    // The scheme is accepted as "Bearer" and "bearer", though not in capitals. A header of another
    // scheme, such as Basic, is no bearer token and leaves the query in force.
    const std::vector<Credential> admitted = {
        {"bearer", {{"Authorization", "Bearer " + own}}, std::nullopt},
        {"bearer in lower case", {{"Authorization", "bearer " + own}}, std::nullopt},
        {"query", {}, "x=1&token=" + own},
        {"another scheme beside the query", {{"Authorization", "Basic abc"}}, "token=" + own},
    };
    const std::string method(boost::beast::http::to_string(route.method));
    const bool ws = socket_route(route.path);
    // Builds the request for the current route: the credential's headers, the handshake headers if
    // it is a socket route, and the query if there is one.
    auto send = [&](const Credential& c) {
      Headers headers = c.headers;
      if (ws) headers.insert(headers.end(), kUpgrade.begin(), kUpgrade.end());
      std::string target = target_of(route.path);
      if (c.query) target += "?" + *c.query;
      return HttpClient(port_).request(method, target, headers);
    };
    for (const auto& c : refused) {
      auto reply = send(c);
      const std::string where = method + " " + std::string(route.path) + ": " + c.what;
      // The MCP route answers in JSON-RPC form, so its 401 carries an error object; the other
      // routes refuse with an empty body.
      if (is_mcp) {
        EXPECT_EQ(reply.status, 401) << where;
        EXPECT_EQ(common::Json::parse(reply.body)["error"]["code"], -32001) << where;
      } else {
        EXPECT_EQ(reply.status, 401) << where;
        EXPECT_TRUE(reply.body.empty()) << where;
      }
    }
    for (const auto& c : admitted) {
      auto reply = send(c);
      const std::string where = method + " " + std::string(route.path) + ": " + c.what;
      int expected = ws ? 101 : 501;
      // Completing a pairing takes the token from the header alone.
      if (route.path == "/hm/api/pair/complete") expected = c.what.starts_with("bearer") ? 204 : 401;
      EXPECT_EQ(reply.status, expected) << where;
    }
  }
}

// Every regular file below `root` but the logs, with its content.
std::map<std::string, std::string> owner_files(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto relative = entry.path().lexically_relative(root);
    // Looks at the first component of the path alone: "logs/runtime/a" is left out, while
    // "cache/logs/a" would be kept. The service adds to its logs while it answers, so they would
    // differ in any comparison.
    if (*relative.begin() == "logs" || !entry.is_regular_file()) continue;
    out.emplace(relative.string(), hm_test::read_file(entry.path()));
  }
  return out;
}

// As another account of this machine, without a token, cookie or Origin:
// loopback is all it shares with the owner. The open routes are asked too,
// those of a preview of the owner's with its real slug and share.
TEST_F(Service, AnotherAccountGetsNoGuardedRouteAndLeavesTheOwnersFilesAlone) {
  // Running the driver under another user id takes root's rights; without them the test is skipped
  // instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "a second account needs root";
  const uid_t uid = hm_test::unused_uid();
  // With id 0 the requests would come from the owner's own account, and the test would show
  // nothing.
  ASSERT_NE(uid, 0u);
  start();
  const auto project = home() / "project";
  hm_test::write_file(project / "notes.md", "# Notes\n");
  // Made before the files are recorded below, so the preview's own files belong to the state that
  // must not change.
  const auto preview = common::previews::ensure_file(project / "notes.md", project, "Notes");
  const auto driver =
      std::filesystem::path(std::getenv("HM_TEST_BINARY_DIR")).parent_path() / "core/drivers/foreign_requests";
  ASSERT_TRUE(std::filesystem::exists(driver)) << "build the drivers (target hm_tests)";
  // The driver gets the user id, the port and then one argument for each request, such as "GET
  // /hm/api/settings" or the same form ending in " websocket".
  std::vector<std::string> argv = {driver.string(), std::to_string(uid), std::to_string(port_)};
  // What anyone gets of the open routes; the rest answer 401.
  const std::map<std::string, std::string> open = {
      {"GET /hm/api/service/health", "200"},
      {"POST /hm/api/pair/start", "200"},
      {"GET /hm/api/pair/status", "400"},
      // To pairing, or refused.
      {"GET /hm/preview/u/{slug}", "302"},
      {"GET /hm/preview/u/{slug}/bootstrap", "401"},
      {"GET /hm/preview/u/{slug}/chat", "401"},
      {"GET /hm/preview/u/{slug}/content", "302"},
      // The access-code gate, and its answer to a form without the code.
      {"GET /hm/preview/s/{share_id}", "200"},
      {"POST /hm/preview/s/{share_id}", "401"},
  };
  std::vector<std::string> asked;
  std::vector<std::string> expected;
  // `asked` and `expected` grow together, one entry a route, so that index i means the same
  // request in both and in the driver's output.
  for (const auto& route : web_server::mounted_routes()) {
    const std::string method(boost::beast::http::to_string(route.method));
    std::string target = target_of(route.path);
    // Puts the real slug in place of the parameter and keeps what follows it:
    // "/hm/preview/u/{slug}/chat" contributes "/chat".
    if (route.path.starts_with("/hm/preview/u/"))
      target = "/hm/preview/u/" + preview.slug +
               std::string(route.path.substr(std::string_view("/hm/preview/u/{slug}").size()));
    if (route.path.starts_with("/hm/preview/s/")) target = "/hm/preview/s/" + preview.share.share_id;
    if (route.path.find("uploads") != std::string_view::npos) target += "?filename=a.txt";
    const bool ws = socket_route(route.path) || route.path.ends_with("/chat");
    asked.push_back(method + " " + target + (ws ? " websocket" : ""));
    // 401 unless there is a reason for something else: the table above first, then the preview
    // assets. An open route that is in neither fails the test, so whoever adds one has to state
    // here what another account may get. The preview upload path is the exception, open by group
    // and still expected to answer 401.
    std::string status = "401";
    if (auto it = open.find(method + " " + std::string(route.path)); it != open.end()) status = it->second;
    else if (route.path.starts_with("/hm/preview/assets/")) status = "200";
    else if (route.group == RouteGroup::Open && route.path != uploads::kPreviewUploadPath)
      ADD_FAILURE() << "what may another account get of " << method << " " << route.path << "?";
    expected.push_back(status);
  }
  argv.insert(argv.end(), asked.begin(), asked.end());
  // Taken after the service has started and the preview exists, right before the foreign requests,
  // so that a difference can be laid to them.
  const auto before = owner_files(data());
  const hm_test::RunResult run = hm_test::run(argv);
  // Comes before the assertion on the exit code, because a fatal failure leaves the test and would
  // skip the cleanup.
  common::previews::cleanup_registered_previews();
  ASSERT_EQ(run.exit_code, 0) << run.out;
  std::istringstream lines(run.out);
  std::vector<std::string> statuses;
  for (std::string line; std::getline(lines, line);) statuses.push_back(line);
  // The driver prints one line for each request; with a line missing, the statuses below would be
  // compared with the wrong routes.
  ASSERT_EQ(statuses.size(), asked.size()) << run.out;
  for (std::size_t i = 0; i < asked.size(); ++i) EXPECT_EQ(statuses[i], expected[i]) << asked[i];
  EXPECT_EQ(owner_files(data()), before) << "a refused request read or wrote the owner's files";
}

// The route and the guard must agree on what a path means: a spelling that leads to the handler
// must also lead to the token check.
TEST_F(Service, PathVariantsNeverReachAGuardedHandler) {
  StartOptions options;
  options.handlers.emplace("GET /hm/api/settings", answering("SECRET"));
  start(std::move(options));
  // These come down to the same path once doubled slashes, dot segments and escapes of ordinary
  // letters are resolved: %73 is "s" and %61 is "a". The dots after the question mark belong to
  // the query and have no effect. Each must give 401 without the token and the handler's text with
  // it.
  const std::vector<std::string> reach_the_route = {
      "/hm/api/settings",      "/hm//api/settings",  "//hm/api/settings",        "/hm/./api/settings",
      "/hm/x/../api/settings", "/hm/api/%73ettings", "/hm/%61pi/settings?a=../x"};
  // These remain different paths: letter case counts, and so do a trailing slash, an escaped slash
  // (%2F), a semicolon suffix and a null byte.
  const std::vector<std::string> other_paths = {"/HM/api/settings",    "/hm/API/settings",     "/hm/api/settings/",
                                                "/hm/api/settings%2F", "/hm%2Fapi%2Fsettings", "/hm/api/settings;x",
                                                "/hm/api/Settings",    "/hm/api/settings%00",  "/hm/api/settings/."};
  for (const auto& target : reach_the_route) {
    auto refused = HttpClient(port_).request("GET", target);
    EXPECT_EQ(refused.status, 401) << target;
    EXPECT_EQ(refused.body.find("SECRET"), std::string::npos) << target;
    EXPECT_EQ(HttpClient(port_).request("GET", target, {{"Authorization", bearer()}}).body, "SECRET") << target;
  }
  for (const auto& target : other_paths) {
    // Asked without and with the token. A 401 would mean that the path had been taken for a
    // guarded one, so neither the handler's text nor that status may appear.
    for (const Headers& headers : {Headers{}, Headers{{"Authorization", bearer()}}}) {
      auto reply = HttpClient(port_).request("GET", target, headers);
      EXPECT_EQ(reply.body.find("SECRET"), std::string::npos) << target;
      EXPECT_NE(reply.status, 401) << target;
    }
  }
}

TEST_F(Service, BridgeRoutesServeThisMachineOnlyAndOnlyWithAKey) {
  StartOptions options;
  // Stands in for the provider call, so 200 means that the request passed the checks in front of
  // the bridge.
  options.handlers.emplace("GET /hm/bridge/{profile_id}/{target_api_type}/v1/models", answering("BRIDGE"));
  start(std::move(options));
  const std::string port = std::to_string(port_);
  const std::string service = bearer();
  const std::string bridge = daemon_->bridge_token().value();
  const std::string mcp = "Bearer " + daemon_->mcp_token().value();
  struct Case {
    const char* what;
    Headers headers;
    int status;
  };
  // Two kinds of refusal are told apart: 401 for a local request that lacks a key, 403 for one
  // that appears to come from elsewhere. The service token outweighs a foreign Origin, but not a
  // forwarding header or a foreign Host. Another port on loopback is another origin, as the entry
  // with port 5173 shows. The key may arrive in x-api-key, in x-goog-api-key or as a bearer token.
  const Case cases[] = {
      // Every account of this machine is a local client.
      {"a local client without a key", {}, 401},
      {"a local client with the bridge token", {{"x-api-key", bridge}}, 200},
      {"a local client with the bridge token as bearer", {{"Authorization", "Bearer " + bridge}}, 200},
      {"a local client with the local agent token",
       {{"x-goog-api-key", daemon_->local_agent_token().snapshot().value()}},
       200},
      {"the local dashboard without a key", {{"Origin", "http://localhost:" + port}}, 401},
      {"the local dashboard by another loopback name",
       {{"Host", "localhost:" + port}, {"Origin", "http://127.0.0.1:" + port}, {"Authorization", service}},
       200},
      {"the desktop window without a key", {{"Origin", "hollowmere://localhost"}}, 401},
      {"the desktop window with the bridge token", {{"Origin", "hollowmere://localhost"}, {"x-api-key", bridge}}, 200},
      {"the local dashboard with the bridge token",
       {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}, {"x-api-key", bridge}},
       200},
      // A page of another origin, whatever key it holds, reaches no provider
      // without the service token.
      {"a foreign Origin", {{"Origin", "https://evil.example"}}, 403},
      {"a foreign Origin with the bridge token", {{"Origin", "https://evil.example"}, {"x-api-key", bridge}}, 403},
      {"a page of another loopback port with the bridge token as bearer",
       {{"Origin", "http://127.0.0.1:5173"}, {"Authorization", "Bearer " + bridge}},
       403},
      {"a foreign Origin with the local agent token",
       {{"Origin", "http://localhost:8080"}, {"x-goog-api-key", daemon_->local_agent_token().snapshot().value()}},
       403},
      {"a foreign Origin with the service token",
       {{"Origin", "https://evil.example"}, {"Authorization", service}},
       200},
      {"a foreign Origin with the MCP token", {{"Origin", "https://evil.example"}, {"Authorization", mcp}}, 403},
      {"a forwarded-for header", {{"X-Forwarded-For", "203.0.113.9"}}, 403},
      {"a forwarded-for header with the service token",
       {{"X-Forwarded-For", "203.0.113.9"}, {"Authorization", service}},
       403},
      {"a forwarded header", {{"Forwarded", "for=203.0.113.9"}, {"x-api-key", bridge}}, 403},
      {"a forwarded host", {{"X-Forwarded-Host", "tunnel.example"}}, 403},
      {"a funnel request", {{"Tailscale-Funnel-Request", "?1"}}, 403},
      {"a foreign Host", {{"Host", "evil.example"}}, 403},
      {"a foreign Host with the service token", {{"Host", "evil.example"}, {"Authorization", service}}, 403},
      {"a rebound Host", {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}}, 403},
      {"no Host", {{"Host", ""}}, 403},
  };
  for (const auto& c : cases) {
    auto reply = HttpClient(port_).request("GET", "/hm/bridge/p/openai-chat/v1/models", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.what;
    // Refusals say nothing beyond their status.
    if (c.status != 200) {
      EXPECT_TRUE(reply.body.empty()) << c.what;
    }
  }
  // A preflight carries no key: a page of another origin is not allowed on
  // the model-API routes, the window and the dashboard are.
  struct Preflight {
    std::string origin;
    std::string path;
    bool allowed;
  };
  // The last entry is the contrast: the same foreign origin is allowed on an ordinary API route,
  // so the restriction belongs to the model routes and not to the origin as such.
  const Preflight preflights[] = {
      {"https://evil.example", "/hm/bridge/p/openai-chat/v1/models", false},
      {"http://127.0.0.1:5173", "/hm/local-api/p/s/openai-chat/v1/models", false},
      {"https://evil.example", "/hm/local-agent/claude/p/v1/messages", false},
      {"hollowmere://localhost", "/hm/bridge/p/openai-chat/v1/models", true},
      {"http://127.0.0.1:" + port, "/hm/bridge/p/openai-chat/v1/models", true},
      {"https://evil.example", "/hm/api/settings", true},
  };
  // The status is 200 whether or not the origin is allowed. The decision lies in the allow-origin
  // header, without which a browser will not let the page's request go ahead.
  for (const auto& p : preflights) {
    auto reply =
        HttpClient(port_).request("OPTIONS", p.path, {{"Origin", p.origin}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(reply.status, 200) << p.origin << " " << p.path;
    EXPECT_EQ(reply.header("access-control-allow-origin").has_value(), p.allowed) << p.origin << " " << p.path;
  }
}

TEST_F(Service, BodiesOverTheirRouteLimitAreRefused) {
  // The local agent API's own checks come before the size: claude is let in.
  hm_test::write_file(common::config::settings_path(),
                      common::Json{{"local_agent_api", {{"enabled", true}, {"agents", {"claude"}}}}}.dump());
  start();
  // One byte above the limit, the smallest length that must be refused.
  const std::string over_64 = std::to_string(web_server::kBridgeBodyLimit + 1);
  // Sends a request head that declares a length and no body at all. A status can come back only if
  // the service judges by the declared length; if it waited for the bytes, there would be no
  // answer.
  auto declared = [&](const std::string& target, const std::string& length, Headers headers = {}) {
    HttpClient client(port_);
    std::string head = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                       "\r\nContent-Length: " + length + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    return client.raw(head + "\r\n").status;
  };
  const Headers keyed = {{"x-api-key", daemon_->bridge_token().value()}};
  EXPECT_EQ(declared("/hm/bridge/p/anthropic/v1/messages", over_64, keyed), 413);
  EXPECT_EQ(declared("/hm/local-agent/claude/p/v1/messages", over_64,
                     {{"x-api-key", daemon_->local_agent_token().snapshot().value()}}),
            413);
  EXPECT_EQ(declared("/hm/api/chat/uploads", over_64, {{"Authorization", bearer()}}), 413);
  // The guard comes first: an unauthenticated upload is refused without a look at its size.
  EXPECT_EQ(declared("/hm/api/chat/uploads", over_64), 401);
  // This route has no limit of its own in play here, so the router's default applies, again
  // exceeded by one byte.
  const std::string over_default = std::to_string(http::Router::kDefaultBodyLimit + 1);
  EXPECT_EQ(declared("/hm/api/launcher/plan", over_default, {{"Authorization", bearer()}}), 413);

  // The bridge's own limit is above the default: such a body reaches the
  // route's handler, which finds it is no JSON.
  const std::string three_mib(3 * 1024 * 1024, 'x');
  auto reached = HttpClient(port_).request("POST", "/hm/bridge/p/anthropic/v1/messages", keyed, three_mib);
  EXPECT_EQ(reached.status, 400);
  EXPECT_NE(reached.body.find("invalid JSON request body: "), std::string::npos) << reached.body;
}

// Reads a child's standard output to its end.
class ReadToEnd : public sv::ProcessBridge {
 public:
  asio::awaitable<sv::BridgeExit> run(sv::ChildStdio stdio) override {
    auto ex = co_await asio::this_coro::executor;
    // release() gives up the descriptor, so that the stream is its only owner and closes it once.
    asio::posix::stream_descriptor out(ex, stdio.out.release());
    char buffer[256];
    for (;;) {
      // With as_tuple the end of the output arrives as an error code and not as an exception. Any
      // error, end of file included, leaves the loop, and the bytes read are thrown away.
      auto [ec, n] = co_await out.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) break;
    }
    co_return sv::BridgeExit::Exited;
  }
};

// Polls until the file holds a number. The shell creates the file before it writes to it, so an
// empty file counts as "not yet". The result is 0 if no number turns up in time, which callers
// have to check before they use it as a process id.
pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  hm_test::eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid);
  });
  return pid;
}

// Sets up one of each thing a stop has to end, namely a plug-in process, a terminal and an open
// socket, and checks them all after a single stop().
TEST_F(Service, AStopWithAnOpenWebSocketEndsChildrenAndSessionsAndFreesThePort) {
  auto supervisor = supervisor_;
  start(with_socket_handlers());

  const auto plugin_pid_file = home() / "plugin.pid";
  sv::SpawnSpec spec("sh");
  // exec replaces the shell by sleep under the same process id, so the number that $$ wrote to the
  // file is that of the process to be ended.
  spec.add_args({"-c", "echo $$ > '" + plugin_pid_file.string() + "'; exec sleep 600"});
  run(supervisor->register_process("test-plugin", sv::ProcessKind::ChannelPlugin, spec, sv::Never{},
                                   [] { return std::make_unique<ReadToEnd>(); }));
  const pid_t plugin = read_pid(plugin_pid_file);
  ASSERT_GT(plugin, 0);

  const pid_t shell = start_sleeping_terminal().pid;
  ASSERT_GT(shell, 0);
  // Both must be alive before the stop; otherwise finding them gone afterwards would prove
  // nothing.
  ASSERT_TRUE(hm_test::alive(plugin));
  ASSERT_TRUE(hm_test::alive(shell));

  hm_test::WsClient socket;
  ASSERT_EQ(socket.connect(port_, "/hm/ws/chat?token=" + daemon_->token().value()), 101);
  // A message that has come back shows that the session is running on the service's side, not
  // merely that the handshake succeeded.
  socket.write("hello");
  ASSERT_EQ(socket.read(), "hello");
  // The client has to be reading while the service stops, as it sees the close frame and completes
  // the handshake only by reading. The read then yields no message.
  std::thread reader([&] { EXPECT_FALSE(socket.read()); });

  const auto begun = std::chrono::steady_clock::now();
  stop();
  const auto took = std::chrono::steady_clock::now() - begun;
  reader.join();
  // Ended by the close handshake, not by the hard stop after the grace period.
  EXPECT_EQ(socket.close_code(), 1001);
  // The time allowed is the grace period and one step limit together. The code 1001, "going away",
  // shows in addition that the session was closed properly.
  EXPECT_LT(took, kServerStopGrace + kStopStepLimit);

  EXPECT_FALSE(hm_test::accepts(port_));
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(plugin); }));
  EXPECT_TRUE(hm_test::eventually([&] { return !hm_test::alive(shell); }));
  EXPECT_TRUE(daemon_->pty_registry()->entries().empty());

  // The port is free for the next start.
  auto again = try_start(web_dist_);
  ASSERT_TRUE(again.ok()) << again.error().what();
  // Moved into the fixture so that the stop() below ends this second service as well.
  running_ = std::move(*again);
  EXPECT_TRUE(hm_test::accepts(port_));
  stop();
}

// The window's WebKit processes start while the service starts and keep
// what they inherit: a child that held the listener kept the port after the
// stop, and the next start (a restart of the services) could not bind it.
TEST_F(Service, AChildThatKeepsWhatItInheritsHoldsNeitherThePortNorAConnection) {
  start();
  // A connection the service has accepted, so that its socket exists too.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  // A connection a child kept open would otherwise never end the reads below.
  const timeval limit{10, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect() can succeed as soon as the kernel has queued the connection, before the service has
  // accepted it, which is why an answer is awaited below.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string ask = "GET /hm/api/service/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(client, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
  char answer[64];
  // One byte of the answer is enough: the service has accepted the connection, so the socket on
  // its side exists when the child is forked. The rest of the answer may stay unread until after
  // the stop.
  ASSERT_GT(::recv(client, answer, sizeof answer, 0), 0);

  // Between fork and exec the child calls nothing else, since a child forked from a process with
  // several threads may use only async-signal-safe functions. exec then closes the descriptors
  // marked close-on-exec and leaves the others open in sleep, which is what this test looks for.
  // The client's own socket carries that mark.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  stop();
  // The service's close of the connection reaches the client (what is left
  // of the answer, then the end): no child holds it open.
  ssize_t got = 0;
  // Skips what was left of the answer. The loop ends with 0 when the service's side is closed and
  // with -1 on an error or after the 10 s limit.
  while ((got = ::recv(client, answer, sizeof answer, 0)) > 0) {
  }
  EXPECT_EQ(got, 0);
  ::close(client);
  // Tried while the child is still alive. Killing it first would release whatever it had
  // inherited, and the bind would succeed in any case.
  auto again = try_start(web_dist_);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(again.ok()) << again.error().what();
  running_ = std::move(*again);
  stop();
}

TEST_F(Service, TheConfiguredTunnelRunsInTheRegistryUntilTheStop) {
  // A provider without its token: its tunnel fails at once, and is listed failed.
  std::filesystem::create_directories(data());
  // Written before the start, so that the service finds the tunnel's configuration when it comes
  // up.
  hm_test::write_file(data() / "settings.json", R"({"tunnel":{"provider":"cloudflare"}})");
  start();
  auto tunnels = daemon_->tunnels();
  // Waits for the failed state, not just for an entry, because the tunnel may be listed before its
  // attempt has ended.
  ASSERT_TRUE(hm_test::eventually([&] {
    auto list = tunnels->list();
    return list.size() == 1 && std::holds_alternative<common::tunnels::status::Failed>(list[0].status);
  }));
  EXPECT_EQ(tunnels->list()[0].provider, common::tunnels::TunnelProvider::Cloudflare);
  // The local `tunnels` keeps the registry reachable after the stop, so the emptied list can be
  // checked.
  stop();
  EXPECT_TRUE(tunnels->list().empty());
}

TEST_F(Service, AStopIsBoundedWhenASocketSessionHangs) {
  StartOptions options;
  // A session that neither reads nor ends: only the hard stop ends it.
  options.handlers.emplace("GET /hm/ws/chat", [](http::Request&) {
    // Waits for an hour without looking at the socket, so a close frame from the service gets no
    // reply and the close handshake cannot finish.
    return http::ready(http::Upgrade{[](http::WebSocket&) -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::steady_timer timer(ex, std::chrono::hours(1));
      co_await timer.async_wait(asio::use_awaitable);
    }});
  });
  start(std::move(options));
  hm_test::WsClient socket;
  ASSERT_EQ(socket.connect(port_, "/hm/ws/chat?token=" + daemon_->token().value()), 101);
  const auto begun = std::chrono::steady_clock::now();
  stop();
  // Far below the session's hour: the stop did not wait for it. The bound is the same as for a
  // stop with a cooperative client.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, kServerStopGrace + kStopStepLimit);
  EXPECT_FALSE(hm_test::accepts(port_));
  EXPECT_FALSE(socket.read());
}

TEST_F(Service, AFailedStartLeavesNothingListening) {
  const auto no_index = home() / "no-index";
  // An existing folder without index.html, as distinct from a folder that does not exist; the two
  // give different messages.
  std::filesystem::create_directories(no_index);
  struct Case {
    std::filesystem::path web_dist;
    std::string message;
  };
  const Case cases[] = {
      {home() / "missing", "Web dist not found: " + common::quoted(home() / "missing")},
      {no_index, "index.html not found in " + common::quoted(no_index)},
  };
  // After each failure the port is tried as well, so a start that had bound it before checking the
  // web files would be caught.
  for (const auto& c : cases) {
    auto result = try_start(c.web_dist);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_FALSE(hm_test::accepts(port_));
  }

  // A port another process holds.
  asio::io_context other;
  // The constructor binds and listens at once, so the port is taken from this line on.
  asio::ip::tcp::acceptor holder(other, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port_));
  auto taken = try_start(web_dist_);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().message(), "Port " + std::to_string(port_) +
                                         " is still in use. Another Hollowmere instance or a stale previous "
                                         "service may be holding it.");
  holder.close();
  // Free again; under a whole parallel suite another test's outgoing
  // connection can take the port as its own for a moment.
  auto later = try_start(web_dist_);
  // Up to 50 more attempts with 100 ms between them, so about 5 s before the last failure is
  // reported.
  for (int attempt = 0; !later.ok() && attempt < 50; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    later = try_start(web_dist_);
  }
  ASSERT_TRUE(later.ok()) << later.error().what();
  running_ = std::move(*later);
}

TEST(ServiceBind, OtherBindErrorsNameThePortOverTheCause) {
  // Port 80 with EACCES stands for any cause but a port in use. message() gives only the outer
  // sentence, and what() contains the system's reason too.
  const auto error = bind_web_listener_error(80, boost::system::error_code(EACCES, boost::system::system_category()));
  EXPECT_EQ(error.message(), "failed to bind web server port 80");
  EXPECT_NE(std::string(error.what()).find("Permission denied"), std::string::npos);
}

TEST_F(Service, TheSharedStateGoesWithTheServer) {
  start();
  // A weak pointer watches the state without keeping it alive. It expires only when the last owner
  // has let go, so a handler or task that still held the state after the stop would show up here.
  std::weak_ptr<const web_server::AppState> state = running_->state();
  ASSERT_FALSE(state.expired());
  stop();
  EXPECT_TRUE(state.expired());
}

TEST_F(Service, TokensNeverReachTheLogs) {
  std::vector<std::unique_ptr<hm_test::LogCapture>> captures;
  // The level is set to trace before the capture starts, so that the most detailed lines are
  // searched too.
  for (const char* target : {"server::http", "server::web_server", "server::daemon", "common::task_group"}) {
    common::logging::get(target)->set_level(spdlog::level::trace);
    captures.push_back(std::make_unique<hm_test::LogCapture>(target));
  }
  StartOptions options = with_socket_handlers();
  // The exception carries a text of its own, which lets the test find the line that reports a
  // failing handler for a request with the token in its query.
  options.handlers.emplace("GET /hm/api/settings", [](http::Request&) -> asio::awaitable<http::Reply> {
    throw common::Error("settings exploded");
    // Not reached, but a co_return is what makes the lambda a coroutine: the exception is then
    // raised when the reply is awaited, not when the handler is called.
    co_return http::empty(http::Status::ok);
  });
  // The standard output is a second place where a token could turn up, and it is searched in the
  // same way as the logs.
  testing::internal::CaptureStdout();
  start(std::move(options));
  const std::string service = daemon_->token().value();
  const std::string query = "?token=" + service;
  // From here on the replies do not matter. The requests differ in how they end, so that different
  // log lines are written: a failing handler, an unknown path, a refused origin, a body too large,
  // the token under the wrong key.
  HttpClient(port_).request("GET", "/hm/api/settings" + query);
  HttpClient(port_).request("GET", "/hm/api/service/info" + query);
  // The percent sign turns the token's first two digits into an escape, so the value no longer
  // matches the token while nearly all of it still stands in the query.
  HttpClient(port_).request("GET", "/hm/api/service/info?token=%" + service);
  HttpClient(port_).request("GET", "/hm/mcp" + query);
  HttpClient(port_).request("GET", "/hm/bridge/p/t/v1/models" + query, {{"Origin", "https://evil.example"}});
  HttpClient(port_).request("GET", "/hm/settings" + query);
  HttpClient(port_).request("GET", "/hm/api/settings" + query + "#x");
  HttpClient(port_).request("POST", "/hm/api/chat/uploads" + query, {{"Content-Length", "99999999999"}});
  HttpClient(port_).request("GET", "/hm/api/settings", {{"Authorization", "Bearer " + service}});
  // Under keys of another case or name; a bridge client's key in its query.
  const std::string bridge = daemon_->bridge_token().value();
  HttpClient(port_).request("GET", "/hm/api/settings?Token=" + service);
  HttpClient(port_).request("GET", "/hm/api/settings?TOKEN=" + service + "&x=1");
  HttpClient(port_).request("POST", "/hm/bridge/p/gemini/v1beta/models/m:generateContent?key=" + bridge);
  HttpClient(port_).request("GET", "/hm/api/settings?next=" + std::string("http://u:") + service + "@h.example/");
  {
    // The inner block destroys the client before the stop, so the service also logs the end of a
    // session.
    hm_test::WsClient socket;
    ASSERT_EQ(socket.connect(port_, "/hm/ws/chat" + query), 101);
  }
  stop();
  const std::string out = testing::internal::GetCapturedStdout();
  std::string logged;
  for (const auto& c : captures) logged += c->text();
  // Proof that the captures work comes first: the failure and a masked "token=***" must be there.
  // With empty captures the search for the secrets would succeed without meaning anything.
  EXPECT_NE(logged.find("settings exploded"), std::string::npos) << "the handler's failure is logged";
  EXPECT_NE(logged.find("token=***"), std::string::npos) << logged;
  for (const std::string& secret : {service, daemon_->mcp_token().value(), bridge}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << logged;
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
  }
}

// The day's log file as the service writes it with every level on: after
// requests that carried each kind of secret the service knows, none of them.
TEST_F(Service, TheDailyLogHoldsNoTokenKeyOrPasswordThatRequestsCarried) {
  // Set ahead of init(), so that the trace filter is in place when the log file is opened. The
  // fixture's service then starts with it.
  hm_test::ScopedEnv everything(common::logging::kFilterEnv, "trace");
  common::logging::init(common::logging::Console::None);
  start(with_socket_handlers());
  const std::string service = daemon_->token().value();
  const std::string mcp = daemon_->mcp_token().value();
  const std::string bridge = daemon_->bridge_token().value();
  const std::string agent = daemon_->local_agent_token().snapshot().value();
  const std::string api_key = "sk-test-0123456789";
  const std::string password = "pw-test-9876543210";
  const Headers json = {{"Authorization", "Bearer " + service}, {"content-type", "application/json"}};
  // These two requests carry the secrets in their bodies: an API key as a plain value and as a
  // header's value, and a password inside the user part of a URL.
  HttpClient(port_).request("PATCH", "/hm/api/settings", json,
                            R"([{"op":"add","path":"/channels","value":{"telegram":{"apiKey":")" + api_key +
                                R"("}}},{"op":"add","path":"/proxy","value":{"http_proxy":"http://me:)" + password +
                                R"(@proxy.example:8080"}}])");
  HttpClient(port_).request("POST", "/hm/api/model-profiles", json,
                            R"({"label":"L","provider":"custom","auth_mode":"api_key","credentials":{"api_key":")" +
                                api_key + R"("},"api_configs":{"openai-chat":{"enabled":true,"base_url":"https://me:)" +
                                password + R"(@gw.example/v1","headers":[{"name":"x-api-key","value":")" + api_key +
                                R"("}]}}})");
  // Eight queries to four targets make 32 requests, which cover an ordinary API route, an unknown
  // path, the bridge and the MCP route. The key names vary in spelling and case, and the last
  // query hides a password inside a URL that is itself a value.
  for (const std::string& query :
       {"token=" + service, "Token=" + service, "TOKEN=" + mcp, "key=" + bridge, "api_key=" + api_key,
        "password=" + password, "x=1&Authorization=" + agent, "next=http://me:" + password + "@h.example/"}) {
    HttpClient(port_).request("GET", "/hm/api/settings?" + query);
    HttpClient(port_).request("GET", "/hm/api/nothing-here?" + query);
    HttpClient(port_).request("GET", "/hm/bridge/p/openai-chat/v1/models?" + query);
    HttpClient(port_).request("POST", "/hm/mcp?" + query, {{"content-type", "application/json"}}, "{}");
  }
  // The same tokens sent as headers, which take another way through the service than queries do.
  HttpClient(port_).request("GET", "/hm/local-agent/a/p/v1/models", {{"x-api-key", agent}});
  HttpClient(port_).request("GET", "/hm/bridge/p/gemini/v1/models", {{"x-goog-api-key", bridge}});
  {
    hm_test::WsClient socket;
    EXPECT_EQ(socket.connect(port_, "/hm/ws/chat?token=" + service), 101);
  }
  // The stop writes log lines of its own, so the flush comes after it and before the files are
  // read.
  stop();
  common::logging::flush();

  std::string logged;
  // Reads all files of the folder, so a run that passes midnight and goes on in a second file is
  // covered.
  for (const auto& file : std::filesystem::directory_iterator(data() / "logs" / "runtime"))
    logged += hm_test::read_file(file.path());
  // A path from the requests must be in the log before the absence of the secrets counts for
  // anything.
  ASSERT_NE(logged.find("/hm/api/settings"), std::string::npos) << "the requests were logged: " << logged;
  for (const std::string& secret : {service, mcp, bridge, agent, api_key, password})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
}

TEST_F(Service, TheLocalAgentTokenChangesOnlyOnceTheAuthFileHoldsIt) {
  // Only constructed, not started: persisting and rotating tokens need no listening server.
  ServerDaemon daemon(hm_test::free_port());
  // Brings the token into the auth file, so that memory and file agree before the rotation fails.
  daemon.persist_auth_tokens();
  const std::string before = daemon.local_agent_token().snapshot().value();

  // A regular file where the data directory must be: the write fails, also as root.
  const auto data = common::config::data_dir();
  std::filesystem::remove_all(data);
  hm_test::write_file(data, "not a folder");
  auto failed = daemon.rotate_local_agent_api_token();
  EXPECT_FALSE(failed.ok());
  // A new token in memory alone would be lost at the next start, while clients had already been
  // told to use it. A failed write therefore leaves the old one in force.
  EXPECT_EQ(daemon.local_agent_token().snapshot().value(), before);
  std::filesystem::remove(data);

  auto rotated = daemon.rotate_local_agent_api_token();
  ASSERT_TRUE(rotated.ok()) << rotated.error().what();
  EXPECT_NE(*rotated, before);
  EXPECT_TRUE(hex64(*rotated));
  // The returned token, the one in memory and the one in the file must be the same after a
  // rotation that succeeded.
  EXPECT_EQ(daemon.local_agent_token().snapshot().value(), *rotated);
  EXPECT_EQ(common::auth::token::read_token_file()->agent_token, *rotated);
}

TEST_F(Service, EachDaemonHasFreshTokensAndKeepsTheLocalAgentToken) {
  ServerDaemon first(hm_test::free_port());
  // Writes the first daemon's tokens to the auth file, which the second daemon shares as both use
  // the same data directory.
  first.persist_auth_tokens();
  ServerDaemon second(first.port());
  // The service, MCP and bridge tokens are new for each daemon although the file holds the earlier
  // ones.
  EXPECT_NE(first.token(), second.token());
  EXPECT_NE(first.mcp_token(), second.mcp_token());
  EXPECT_NE(first.bridge_token(), second.bridge_token());
  // The local agent token is the one carried over, so the clients that were given it go on working
  // after a restart.
  EXPECT_EQ(first.local_agent_token().snapshot(), second.local_agent_token().snapshot());
}

}  // namespace
}  // namespace server
