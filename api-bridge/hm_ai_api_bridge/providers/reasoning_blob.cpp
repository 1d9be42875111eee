#include "hm_ai_api_bridge/providers/reasoning_blob.hpp"

#include "common/crypto.hpp"
#include "common/unicode.hpp"

namespace hm_ai_api_bridge::providers::reasoning_blob {

std::optional<std::string> decode_reasoning_content(std::string_view blob) {
  if (!blob.starts_with(kPrefix)) return std::nullopt;
  auto bytes = common::crypto::hex_decode(blob.substr(kPrefix.size()));
  if (!bytes || !common::unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace hm_ai_api_bridge::providers::reasoning_blob
