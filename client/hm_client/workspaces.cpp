#include "hm_client/workspaces.hpp"

namespace hm_client::workspaces {

void read_record(const common::record::Value& v, WorkspaceItem& out) {
  common::record::Fields("WorkspaceItem")
      .req("path", out.path)
      .req("is_default", out.is_default)
      .req("is_builtin", out.is_builtin)
      .read(v);
}

void read_record(const common::record::Value& v, WorkspacesResponse& out) {
  common::record::Fields("WorkspacesResponse")
      .req("workspaces", out.workspaces)
      .req("default_workspace", out.default_workspace)
      .read(v);
}

common::Result<WorkspacesResponse> decode_list(const ResponseSpec& response) {
  return decode_json<WorkspacesResponse>(response);
}

}  // namespace hm_client::workspaces
