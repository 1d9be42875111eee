#include "hm_client/http.hpp"

namespace hm_client {

std::string_view method_name(HttpMethod method) {
  switch (method) {
    case HttpMethod::Get:
      return "GET";
    case HttpMethod::Post:
      return "POST";
    case HttpMethod::Put:
      return "PUT";
    case HttpMethod::Patch:
      return "PATCH";
    case HttpMethod::Delete:
      return "DELETE";
  }
  return "GET";
}

RequestParts request_with_body(HttpMethod method, std::string path, common::Json body) {
  RequestParts parts;
  parts.path = std::move(path);
  parts.method = method;
  parts.body = std::move(body);
  return parts;
}

common::Result<RequestParts> checked_request_with_body(HttpMethod method, std::string path, common::Json body) {
  try {
    (void)body.dump();
  } catch (const common::Json::exception& e) {
    return common::failure(ClientError::encode(e.what()));
  }
  return request_with_body(method, std::move(path), std::move(body));
}

std::string path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string path_with_query(std::string_view path,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::string out(path);
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!value) continue;
    out += first ? "?" : "&";
    first = false;
    out += path_segment(key) + "=" + path_segment(*value);
  }
  return out;
}

std::string append_query_param(std::string_view url, std::string_view key, std::string_view value) {
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? "?" : "&";
  out += path_segment(key) + "=" + path_segment(value);
  return out;
}

ClientError decode_error(const std::exception& error) {
  if (const auto* read = dynamic_cast<const common::record::ReadError*>(&error))
    return ClientError::decode(read->what());
  return ClientError::decode(error.what());
}

}  // namespace hm_client
