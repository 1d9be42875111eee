#include "common/tunnels/providers/ngrok.hpp"

#include "common/config/view.hpp"
#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include <fmt/format.h>

namespace common::tunnels::providers::ngrok {

namespace asio = boost::asio;

namespace {

std::shared_ptr<spdlog::logger> ngrok_logger() { return logging::get("common::tunnels"); }

// Holds the session and the endpoint until the endpoint closes or the task
// is stopped; either drops them, which closes the tunnel.
asio::awaitable<void> keep_open([[maybe_unused]] std::shared_ptr<Session> session,
                                std::shared_ptr<Forwarder> forwarder) {
  auto closing = forwarder->closed();
  const std::string reason = co_await std::move(closing);
  ngrok_logger()->warn("[tunnel] ngrok endpoint closed: {}", reason);
}

// A reserved domain that ngrok turned down: the step over its cause, with the
// hint after the whole chain, where the user reads it last.
class DomainFailed : public Error {
 public:
  DomainFailed(std::string_view domain, std::exception_ptr cause)
      : Error(fmt::format("ngrok domain {} failed", quoted(domain)), std::move(cause)),
        text_(std::string(Error::what()) + " (use your reserved/static domain from ngrok dashboard)") {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace

asio::awaitable<std::unique_ptr<Session>> ServiceClient::connect(std::string) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  asio::ip::tcp::socket socket(ex);
  try {
    auto found = co_await resolver.async_resolve(host_, std::to_string(port_), asio::use_awaitable);
    co_await asio::async_connect(socket, found, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    throw Error(fmt::format("{}:{}: {}", host_, port_, e.code().message()));
  }
  throw Error(fmt::format("{}:{}: the ngrok agent session protocol is not supported by this build", host_, port_));
}

asio::awaitable<TunnelStarted> NgrokBackend::start_web_tunnel(const config::Config& config, ApprovalCallback) const {
  if (!config.ngrok_auth_token || config.ngrok_auth_token->empty())
    throw Error("ngrok token not set: set tunnel.ngrok.auth_token in settings.json");
  const std::string token = *config.ngrok_auth_token;
  const std::string domain(unicode::trim(config.ngrok_domain.value_or("")));
  auto client = client_;

  std::unique_ptr<Session> session;
  try {
    auto connecting = client->connect(token);
    session = co_await std::move(connecting);
  } catch (const Error& e) {
    throw Error("ngrok session connect", std::current_exception());
  }
  const std::string forward = fmt::format("http://localhost:{}", kServicePort);
  if (auto parsed = boost::urls::parse_uri(forward); !parsed)
    throw Error(fmt::format("forward URL: {}", parsed.error().message()));

  std::unique_ptr<Forwarder> forwarder;
  try {
    if (!domain.empty())
      ngrok_logger()->info(
          logging::with_fields("[tunnel] ngrok reserved domain", {logging::display("static_domain", domain)}));
    auto listening =
        session->listen_and_forward(domain.empty() ? std::nullopt : std::optional<std::string>(domain), forward);
    forwarder = co_await std::move(listening);
  } catch (const Error&) {
    if (!domain.empty()) throw DomainFailed(domain, std::current_exception());
    throw Error("ngrok listen_and_forward", std::current_exception());
  }
  std::string url = forwarder->url();
  ngrok_logger()->info("[tunnel] ngrok tunnel started url={}", url);

  auto ex = co_await asio::this_coro::executor;
  auto keeper = std::make_unique<TaskGroup>(ex, "ngrok tunnel");
  keeper->spawn(
      keep_open(std::shared_ptr<Session>(std::move(session)), std::shared_ptr<Forwarder>(std::move(forwarder))));
  TunnelStarted started{TunnelGuard::task(std::move(keeper), "ngrok endpoint"), std::move(url)};
  co_return started;
}

}  // namespace common::tunnels::providers::ngrok
