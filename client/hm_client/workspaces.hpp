#pragma once

// The workspace list, as GET /hm/api/workspaces answers it.

#include "common/record.hpp"
#include "common/result.hpp"
#include "hm_client/http.hpp"

#include <string>
#include <vector>

namespace hm_client::workspaces {

struct WorkspaceItem {
  std::string path;
  bool is_default = false;
  bool is_builtin = false;
};

struct WorkspacesResponse {
  std::vector<WorkspaceItem> workspaces;
  std::string default_workspace;
};

void read_record(const common::record::Value& v, WorkspaceItem& out);
void read_record(const common::record::Value& v, WorkspacesResponse& out);

common::Result<WorkspacesResponse> decode_list(const ResponseSpec& response);

}  // namespace hm_client::workspaces
