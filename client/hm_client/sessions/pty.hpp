#pragma once

// The reader of the terminal-session list.

#include "common/result.hpp"
#include "hm_client/http.hpp"
#include "hm_client/sessions/types.hpp"

#include <vector>

namespace hm_client::sessions::pty {

common::Result<std::vector<types::SessionListItem>> decode_list(const ResponseSpec& response);

}  // namespace hm_client::sessions::pty
