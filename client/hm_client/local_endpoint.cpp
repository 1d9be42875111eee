#include "hm_client/local_endpoint.hpp"

#include "common/whatwg_url.hpp"

namespace hm_client::local_endpoint {

LocalCheck local_server_port(std::string_view text) {
  auto url = common::whatwg_url::parse(text);
  if (!url) return {};
  LocalCheck out;
  out.href = url->href();
  if (url->scheme == "http" && url->host == "127.0.0.1") {
    out.kind = LocalCheck::Kind::Local;
    out.port = url->port.value_or(80);
  } else {
    out.kind = LocalCheck::Kind::NotLocal;
  }
  return out;
}

}  // namespace hm_client::local_endpoint
