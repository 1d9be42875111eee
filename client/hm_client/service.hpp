#pragma once

// The service's description, as GET /hm/api/service/info answers it.

#include "common/record.hpp"
#include "common/result.hpp"
#include "hm_client/http.hpp"

#include <cstdint>
#include <string>

namespace hm_client::service {

struct ServiceInfoResponse {
  std::string service;
  std::string version;
  std::uint16_t port = 0;
  std::string mode;
  std::string auth_mode;
  std::string data_dir;
  std::string settings_path;
  std::string web_dist_path;
  bool host_search_available = false;
  bool replace_provider_web_search = false;
};

void read_record(const common::record::Value& v, ServiceInfoResponse& out);

common::Result<ServiceInfoResponse> decode_info(const ResponseSpec& response);

}  // namespace hm_client::service
