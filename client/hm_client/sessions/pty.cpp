#include "hm_client/sessions/pty.hpp"

namespace hm_client::sessions::pty {

common::Result<std::vector<types::SessionListItem>> decode_list(const ResponseSpec& response) {
  return decode_json<std::vector<types::SessionListItem>>(response);
}

}  // namespace hm_client::sessions::pty
