#pragma once

// The service started for real over a temporary data directory, and requests
// to it as curl would send them: with the service token, a JSON body when
// one is given, and any further headers.

#include "common/json.hpp"
#include "support/http_client.hpp"
#include "support/service.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace server::resources::test {

// Makes a request look as if it came through a tunnel, not from the local
// dashboard.
inline const hm_test::Headers kForwarded{{"x-forwarded-for", "203.0.113.9"}};

class ResourcesTest : public hm_test::ServiceTest {
 protected:
  void SetUp() override { start(); }

  hm_test::HttpReply call(std::string_view method, std::string_view target,
                          const std::optional<std::string>& json = std::nullopt, const hm_test::Headers& extra = {}) {
    hm_test::Headers headers{{"authorization", bearer()}};
    if (json) headers.emplace_back("content-type", "application/json");
    headers.insert(headers.end(), extra.begin(), extra.end());
    return hm_test::HttpClient(port_).request(method, target, headers, json.value_or(""));
  }

  static common::Json body_of(const hm_test::HttpReply& reply) { return common::Json::parse(reply.body); }
};

}  // namespace server::resources::test
