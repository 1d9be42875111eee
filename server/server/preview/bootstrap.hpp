#pragma once

// What the owner app learns from "/hm/preview/u/{slug}/bootstrap": the
// selected slug and every preview, in workspace order, with the address to
// frame it from.

#include "common/json.hpp"
#include "common/previews/types.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::preview::bootstrap {

struct OwnerPreviewItem {
  std::string slug;
  std::string title;
  std::string workspace;
  std::string kind;  // "server" or "file"
  std::string src;
};

struct OwnerPreviewBootstrap {
  std::string selected_slug;
  std::vector<OwnerPreviewItem> previews;
};

// Sorted by workspace, compared component by component, then oldest first;
// `host` given, server previews are framed from their own local origin.
OwnerPreviewBootstrap owner_preview_bootstrap(std::string_view selected_slug,
                                              const std::vector<common::previews::types::PreviewSnapshot>& snapshots,
                                              const std::optional<std::string>& host);

// {"selectedSlug":…,"previews":[{"slug","title","workspace","kind","src"}…]}.
common::Json to_json(const OwnerPreviewBootstrap& bootstrap);

}  // namespace server::preview::bootstrap
