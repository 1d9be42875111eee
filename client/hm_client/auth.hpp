#pragma once

// The local auth file and endpoint resolution. The token of the auth file is
// only ever given to 127.0.0.1 over plain HTTP on the port the file names.

#include "common/error.hpp"
#include "common/record.hpp"
#include "common/result.hpp"
#include "hm_client/endpoint.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hm_client::auth {

// The client's reading of auth.json; its other keys are ignored.
struct AuthFile {
  std::uint16_t port = 0;
  std::string token;
};
void read_record(const common::record::Value& v, AuthFile& out);

// A strict read of the whole text; every failure is ClientError Decode with
// the reader's message, line and column.
common::Result<AuthFile> parse_auth_file(std::string_view text);

// The explicit path; else <data dir>/auth.json; else <home or
// ".">/.hollowmere/auth.json. Nothing is trimmed or expanded.
std::filesystem::path auth_file_path(const std::optional<std::filesystem::path>& explicit_path,
                                     const std::optional<std::filesystem::path>& data_dir,
                                     const std::optional<std::filesystem::path>& home);

struct EndpointOptions {
  std::optional<std::string> base_url;
  std::string base_url_source;
  std::optional<std::string> token;  // an empty text counts as given
  std::string token_source;
};

struct ResolvedEndpoint {
  endpoint::ServerEndpoint endpoint;
  std::string base_url_source;  // the caller's label, "default" or "auth-file"
  std::string token_source;     // the caller's label, "auth-file" or "none"
};

class ResolveError : public common::Error {
 public:
  enum class Kind { RefusedLocalAuth, InvalidBaseUrl, AuthRequired };
  // "refusing to reuse local auth for {url}; pass --token explicitly"
  static ResolveError refused_local_auth(const std::string& base_url);
  // "invalid base url: {url}"
  static ResolveError invalid_base_url(const std::string& base_url);
  // "auth is required"
  static ResolveError auth_required();
  Kind kind() const { return kind_; }

 private:
  ResolveError(Kind kind, std::string text) : common::Error(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// First matching rule wins: a given token (to the given or default base URL,
// unchecked); the auth file (its own port, or a given base URL that is
// 127.0.0.1 over plain HTTP on the file's port, then in its serialised
// form); AuthRequired when `require_auth`; else no token.
common::Result<ResolvedEndpoint> resolve_endpoint(const EndpointOptions& options, const std::optional<AuthFile>& file,
                                                  bool require_auth);

}  // namespace hm_client::auth
