#pragma once

// Whether a base URL points at the local service over plain HTTP on
// 127.0.0.1, judged as the WHATWG URL Standard reads it ("HTTP://127.1:P" is
// local, "http://localhost:P" is not).

#include <cstdint>
#include <string>
#include <string_view>

namespace hm_client::local_endpoint {

struct LocalCheck {
  enum class Kind { Unparsable, NotLocal, Local };
  Kind kind = Kind::Unparsable;
  std::uint16_t port = 0;  // Local: the explicit port, or 80
  // Local and NotLocal: the standard's serialisation of the URL, which is
  // what a request must use so that no other URL reader finds another host
  // in the text that was judged.
  std::string href;
};

LocalCheck local_server_port(std::string_view url);

}  // namespace hm_client::local_endpoint
