#include "hm_client/auth.hpp"

#include "common/record.hpp"
#include "hm_client/error.hpp"
#include "hm_client/local_endpoint.hpp"

namespace hm_client::auth {

void read_record(const common::record::Value& v, AuthFile& out) {
  common::record::Fields("AuthFile").req("port", out.port).req("token", out.token).read(v);
}

common::Result<AuthFile> parse_auth_file(std::string_view text) {
  try {
    return common::record::from_text<AuthFile>(text);
  } catch (const common::Error& e) {
    return common::failure(ClientError::decode(e.what()));
  }
}

std::filesystem::path auth_file_path(const std::optional<std::filesystem::path>& explicit_path,
                                     const std::optional<std::filesystem::path>& data_dir,
                                     const std::optional<std::filesystem::path>& home) {
  if (explicit_path) return *explicit_path;
  if (data_dir) return *data_dir / "auth.json";
  return home.value_or(".") / ".hollowmere" / "auth.json";
}

ResolveError ResolveError::refused_local_auth(const std::string& base_url) {
  return ResolveError(Kind::RefusedLocalAuth,
                      "refusing to reuse local auth for " + base_url + "; pass --token explicitly");
}

ResolveError ResolveError::invalid_base_url(const std::string& base_url) {
  return ResolveError(Kind::InvalidBaseUrl, "invalid base url: " + base_url);
}

ResolveError ResolveError::auth_required() { return ResolveError(Kind::AuthRequired, "auth is required"); }

common::Result<ResolvedEndpoint> resolve_endpoint(const EndpointOptions& options, const std::optional<AuthFile>& file,
                                                  bool require_auth) {
  auto given_or_default = [&]() -> std::pair<std::string, std::string> {
    if (options.base_url) return {endpoint::normalize_base_url(*options.base_url), options.base_url_source};
    return {std::string(endpoint::kDefaultBaseUrl), "default"};
  };
  if (options.token) {
    auto [base, source] = given_or_default();
    return ResolvedEndpoint{{base, *options.token}, source, options.token_source};
  }
  if (file && (require_auth || !options.base_url)) {
    if (!options.base_url) {
      return ResolvedEndpoint{
          {"http://127.0.0.1:" + std::to_string(file->port) + "/hm", file->token}, "auth-file", "auth-file"};
    }
    const auto check = local_endpoint::local_server_port(*options.base_url);
    using Kind = local_endpoint::LocalCheck::Kind;
    if (check.kind == Kind::Unparsable) return common::failure(ResolveError::invalid_base_url(*options.base_url));
    if (check.kind != Kind::Local || check.port != file->port) {
      return common::failure(ResolveError::refused_local_auth(*options.base_url));
    }
    // The judged URL goes out as the standard serialises it: another reader
    // of the raw text ("http://127.0.0.1:P\@elsewhere/hm") may find another
    // host in it.
    return ResolvedEndpoint{
        {endpoint::normalize_base_url(check.href), file->token}, options.base_url_source, "auth-file"};
  }
  if (require_auth) return common::failure(ResolveError::auth_required());
  auto [base, source] = given_or_default();
  return ResolvedEndpoint{{base, std::nullopt}, source, "none"};
}

}  // namespace hm_client::auth
