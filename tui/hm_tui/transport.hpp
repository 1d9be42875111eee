#pragma once

// Every REST call of hm-tui: one exchange with the local service per
// description, repeated once when the service answers 401 and the auth file
// the token came from holds a new token for the same port. The endpoint is
// shared with the socket tasks, which refresh it before every connection.

#include "common/error.hpp"
#include "common/result.hpp"
#include "hm_client/endpoint.hpp"
#include "hm_client/error.hpp"
#include "hm_client/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

namespace hm_tui::transport {

// The program's error; its text follows "hm-tui: " on the error line.
class TuiError : public common::Error {
 public:
  enum class Kind { Resolve, AuthRequired, AuthFileRead, Request, Io, Client };

  static TuiError resolve(std::string text);
  // "auth is required; pass --token or start Hollowmere so auth.json exists at {path}"
  static TuiError auth_required(const std::string& path);
  // "failed to read auth file {path}: {error}"
  static TuiError auth_file_read(const std::string& path, const std::string& error);
  // "failed to reach {url}: {error}"
  static TuiError request(const std::string& url, const std::string& error);
  // "I/O error while {context}: {error}"
  static TuiError io(const std::string& context, const std::string& error);
  // "client error: {error}"
  static TuiError client(const hm_client::ClientError& error);

  Kind kind() const { return kind_; }

 private:
  friend TuiError tui_error(const common::Error& error);

  TuiError(Kind kind, std::string text) : common::Error(std::move(text)), kind_(kind) {}
  TuiError(Kind kind, std::string text, std::exception_ptr cause)
      : common::Error(std::move(text), std::move(cause)), kind_(kind) {}
  Kind kind_;
};

// The error of a failed result that holds a TuiError (every failure here does).
TuiError tui_error(const common::Error& error);

// The auth file's text; bounded, since anything may stand at its path.
// Throws common::OsError, or common::Error for a file over the bound.
std::string read_auth_text(const std::filesystem::path& path);

class SharedEndpoint {
 public:
  // `refresh_path` only when the token came from that auth file, with the
  // port the file named then: a new token is taken only for that port.
  SharedEndpoint(hm_client::endpoint::ServerEndpoint endpoint, std::optional<std::filesystem::path> refresh_path,
                 std::optional<std::uint16_t> refresh_port);

  hm_client::endpoint::ServerEndpoint endpoint() const;
  const std::optional<std::filesystem::path>& refresh_path() const { return refresh_path_; }
  // Re-reads the auth file; true when it replaced the token.
  bool refresh_token();

 private:
  mutable std::shared_mutex mutex_;
  hm_client::endpoint::ServerEndpoint endpoint_;
  const std::optional<std::filesystem::path> refresh_path_;
  const std::optional<std::uint16_t> refresh_port_;
};

// Bounds of one exchange: a service that accepts and never answers cannot
// hold the program.
struct Limits {
  std::chrono::milliseconds connect{3000};
  std::chrono::milliseconds total{30000};
  std::size_t max_body = 32 * 1024 * 1024;
  std::size_t max_headers = 256;
};

class HttpTransport {
 public:
  explicit HttpTransport(std::shared_ptr<SharedEndpoint> endpoint, Limits limits = {});

  const std::shared_ptr<SharedEndpoint>& endpoint() const { return endpoint_; }

  // send, then the description's reader; a reader failure is Client.
  template <class T>
  boost::asio::awaitable<common::Result<T>> execute(hm_client::RequestSpec<T> spec) {
    auto exchange = send(static_cast<const hm_client::RequestParts&>(spec));
    common::Result<hm_client::ResponseSpec> response = co_await std::move(exchange);
    if (!response.ok()) co_return common::failure(tui_error(response.error()));
    common::Result<T> decoded = spec.decode(*response);
    if (!decoded.ok()) {
      co_return common::failure(TuiError::client(dynamic_cast<const hm_client::ClientError&>(decoded.error())));
    }
    co_return decoded;
  }

  // send_once; after a 401 to a request that carries the token, once more
  // when refresh_token replaced it.
  boost::asio::awaitable<common::Result<hm_client::ResponseSpec>> send(hm_client::RequestParts request);
  boost::asio::awaitable<common::Result<hm_client::ResponseSpec>> send_once(hm_client::RequestParts request);

 private:
  std::shared_ptr<SharedEndpoint> endpoint_;
  Limits limits_;
};

}  // namespace hm_tui::transport
