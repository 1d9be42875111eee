// A test-only program: sends one body in a provider's wire format to a
// profile's endpoint as a bridged call does, and prints what the bridge's
// client would get: the status line, the content type, a blank line, then
// the body as it streams in. Not installed.
//
//   hm-upstream-probe send --profile P --kind K [--scope S] [--header "n: v"]...
//                          [--google-token-url URL] body.json

#include "common/config/init.hpp"
#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"
#include "server/http/client.hpp"
#include "server/streams/bridge_recorder.hpp"
#include "server/web_server/api_bridge/request.hpp"

#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace asio = boost::asio;
namespace api_bridge = server::web_server::api_bridge;

namespace {

// Written by length, so zero bytes in a body do not cut it short, and flushed each time so that a
// reader sees every piece as it arrives.
void write_out(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The outcome is either a complete response, printed in one go, or an upstream response whose body
// is still to be read chunk by chunk. Both are printed with the same head, so the reader of the
// output need not tell them apart.
asio::awaitable<void> run(std::shared_ptr<const server::web_server::AppState> state, api_bridge::UpstreamCall call) {
  auto outcome = co_await api_bridge::forward_upstream(state, std::move(call));
  if (auto* answer = std::get_if<server::http::Response>(&outcome)) {
    auto type = (*answer)[server::http::Field::content_type];
    write_out("HTTP " + std::to_string(answer->result_int()) + "\ncontent-type: " + std::string(type) + "\n\n");
    write_out(answer->body());
    co_return;
  }
  auto& upstream = std::get<server::http::client::Response>(outcome);
  auto type = upstream.header("content-type");
  write_out("HTTP " + std::to_string(upstream.status()) + "\ncontent-type: " + std::string(type.value_or("")) + "\n\n");
  for (;;) {
    // No value marks the end of the body. The head is already printed by now, so an exception
    // during streaming leaves partial output and reaches main through the future.
    auto piece = co_await upstream.next_chunk();
    if (!piece) break;
    write_out(*piece);
  }
}

}  // namespace

// Exits with 0 once an answer has been printed, whatever its HTTP status, with 2 on an exception,
// and with the code CLI11 chooses when the arguments do not parse.
int main(int argc, char** argv) {
  CLI::App app{"Sends one upstream body as the bridge would"};
  app.require_subcommand(1);
  auto* send = app.add_subcommand("send", "send a body to a profile's endpoint");
  std::string profile, kind, body_path, token_url;
  std::optional<std::string> scope;
  std::vector<std::string> headers;
  send->add_option("--profile", profile)->required();
  send->add_option("--kind", kind)->required();
  send->add_option("--scope", scope);
  send->add_option("--header", headers);
  send->add_option("--google-token-url", token_url);
  send->add_option("body", body_path)->required();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // A request for help also arrives as a ParseError; exit prints the fitting text and returns
    // its code.
    return app.exit(e);
  }
  try {
    common::logging::init(common::logging::Console::None);
    api_bridge::UpstreamCall call;
    call.request_id = common::random::uuid_v4();
    call.profile_id = profile;
    call.target_api_type = kind;
    call.manual_scope = scope;
    for (const auto& line : headers) {
      // Only the first colon splits, so "x-a: b:c" gives the name "x-a" and, once leading spaces
      // are dropped, the value "b:c".
      auto colon = line.find(':');
      if (colon == std::string::npos) throw common::Error("header without ':': " + line);
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      call.headers.insert(line.substr(0, colon), value);
    }
    std::ifstream file(body_path, std::ios::binary);
    if (!file) throw common::Error("cannot read " + body_path);
    std::stringstream text;
    text << file.rdbuf();
    call.body = common::json_text::parse_json(text.str());
    common::profiles::google_oauth::Endpoints endpoints;
    // Without the option the token endpoint keeps its default.
    if (!token_url.empty()) endpoints.token = token_url;
    call.oauth = common::profiles::google_oauth::HttpClient(endpoints);

    asio::io_context io;
    auto state = std::make_shared<server::web_server::AppState>();
    state->http_client = server::http::client::Client::create(io.get_executor());
    // This only queues the task; nothing runs before io.run().
    auto done = asio::co_spawn(io, run(state, std::move(call)), asio::use_future);
    io.run();
    // get() rethrows what run threw. It has to come after io.run(), which does the work on this
    // same thread; called earlier it would wait forever.
    done.get();
    common::logging::flush();
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hm-upstream-probe: %s\n", e.what());
    return 2;
  }
}
