#include "hm_client/service.hpp"

namespace hm_client::service {

void read_record(const common::record::Value& v, ServiceInfoResponse& out) {
  common::record::Fields("ServiceInfoResponse")
      .req("service", out.service)
      .req("version", out.version)
      .req("port", out.port)
      .req("mode", out.mode)
      .req("auth_mode", out.auth_mode)
      .req("data_dir", out.data_dir)
      .req("settings_path", out.settings_path)
      .req("web_dist_path", out.web_dist_path)
      .req("host_search_available", out.host_search_available)
      .req("replace_provider_web_search", out.replace_provider_web_search)
      .read(v);
}

common::Result<ServiceInfoResponse> decode_info(const ResponseSpec& response) {
  return decode_json<ServiceInfoResponse>(response);
}

}  // namespace hm_client::service
