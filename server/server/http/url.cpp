#include "server/http/url.hpp"

#include "common/whatwg_url.hpp"

namespace server::http::url {

std::optional<std::uint16_t> default_port(std::string_view scheme) { return common::whatwg_url::default_port(scheme); }

std::optional<Url> parse(std::string_view input) {
  auto url = common::whatwg_url::parse(input);
  if (!url) return std::nullopt;
  return Url{std::move(url->scheme), std::move(url->host), url->port};
}

}  // namespace server::http::url
