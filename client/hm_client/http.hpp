#pragma once

// One call of the local service described as a value: the library performs
// no I/O, the program's transport executes the description and hands the
// answer to the description's reader. Also the percent-encoding of query
// strings and socket tokens.

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/result.hpp"
#include "hm_client/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hm_client {

enum class HttpMethod { Get, Post, Put, Patch, Delete };

// "GET", "POST", "PUT", "PATCH", "DELETE".
std::string_view method_name(HttpMethod method);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What the transport hands to an answer reader: the body is JSON null for an
// empty or blank answer, the parsed value for JSON, else the text as a string.
struct ResponseSpec {
  HeaderList headers;
  common::Json body;
  std::uint16_t status = 0;
};

// The request half of a description, all the transport needs to send it.
struct RequestParts {
  std::string path;  // below the base URL, beginning with "/"
  HeaderList headers;
  std::optional<common::Json> body;
  bool auth = true;
  HttpMethod method = HttpMethod::Get;
};

template <class T>
using Decoder = common::Result<T> (*)(const ResponseSpec&);

template <class T>
struct RequestSpec : RequestParts {
  Decoder<T> decode = nullptr;
};

// A request with a body, or Encode when the body holds text that JSON cannot
// carry (bytes that are no UTF-8).
RequestParts request_with_body(HttpMethod method, std::string path, common::Json body);
common::Result<RequestParts> checked_request_with_body(HttpMethod method, std::string path, common::Json body);

template <class T>
RequestSpec<T> with_decoder(RequestParts parts, Decoder<T> decode) {
  RequestSpec<T> spec;
  static_cast<RequestParts&>(spec) = std::move(parts);
  spec.decode = decode;
  return spec;
}

template <class T>
common::Result<RequestSpec<T>> with_decoder(common::Result<RequestParts> parts, Decoder<T> decode) {
  if (!parts.ok()) return common::failure(ClientError(dynamic_cast<const ClientError&>(parts.error())));
  return with_decoder<T>(std::move(*parts), decode);
}

// Letters, digits, "-", ".", "_" and "~" are kept; every other byte becomes
// "%" and two upper-case hexadecimal digits.
std::string path_segment(std::string_view text);
// The path, then "?key=value&..." for the pairs that have a value.
std::string path_with_query(std::string_view path,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs);
// The URL, "&" when it already holds a "?" else "?", then "key=value".
std::string append_query_param(std::string_view url, std::string_view key, std::string_view value);

// Decode with the reader's own message; used by the answer readers.
ClientError decode_error(const std::exception& error);

// The one answer reader: a status outside 200 to 299 is Http with the body as
// it came; otherwise the body is read into T, or Decode with the reader's
// message.
template <class T>
common::Result<T> decode_json(const ResponseSpec& response) {
  if (response.status < 200 || response.status > 299) {
    return common::failure(ClientError::http(response.status, response.body));
  }
  try {
    return common::record::from_value<T>(response.body);
  } catch (const common::Error& e) {
    return common::failure(decode_error(e));
  }
}

}  // namespace hm_client
