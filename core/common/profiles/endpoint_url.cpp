#include "common/profiles/endpoint_url.hpp"

namespace common::profiles::endpoint_url {

namespace {

bool is_version_segment(std::string_view segment) {
  if (segment.size() < 2 || segment[0] != 'v') return false;
  size_t i = 1;
  while (i < segment.size() && segment[i] >= '0' && segment[i] <= '9') ++i;
  if (i == 1) return false;
  std::string_view rest = segment.substr(i);
  return rest.empty() || rest == "beta" || rest == "alpha";
}

}  // namespace

std::string versioned_base(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  size_t slash = base_url.rfind('/');
  std::string_view last = slash == std::string_view::npos ? base_url : base_url.substr(slash + 1);
  if (!is_version_segment(last)) out += "/v1";
  return out;
}

std::string join_protocol_endpoint(std::string_view base_url, std::string_view endpoint_path, bool append_v1) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  while (!endpoint_path.empty() && endpoint_path.front() == '/') endpoint_path.remove_prefix(1);
  std::string out = append_v1 ? versioned_base(base_url) : std::string(base_url);
  out += '/';
  out += endpoint_path;
  return out;
}

}  // namespace common::profiles::endpoint_url
