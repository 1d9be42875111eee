/*
 * Turns the preview snapshots into the list the owner app shows, then into JSON. The snapshots are
 * ordered through references, so the caller's vector keeps its own order, and each becomes an item
 * whose frame address depends on its kind and on whether a local host was given. The selected slug
 * is passed through without a check that it is in the list.
 */
#include "server/preview/bootstrap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace server::preview::bootstrap {

OwnerPreviewBootstrap owner_preview_bootstrap(std::string_view selected_slug,
                                              const std::vector<common::previews::types::PreviewSnapshot>& snapshots,
                                              const std::optional<std::string>& host) {
  std::vector<std::reference_wrapper<const common::previews::types::PreviewSnapshot>> order(snapshots.begin(),
                                                                                            snapshots.end());
  // Path order: "/a/b" and everything under it before "/a/b-c".
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    // Paths are compared by component because plain text would put "/a/b-c" before "/a/b/c", as
    // '-' sorts below '/'. By component "b" comes before "b-c", so a workspace stays next to its
    // subdirectories.
    const int by_path = std::filesystem::path(a.get().workspace).compare(std::filesystem::path(b.get().workspace));
    if (by_path != 0) return by_path < 0;
    return a.get().created_at_ms < b.get().created_at_ms;
  });
  OwnerPreviewBootstrap out;
  out.selected_slug = std::string(selected_slug);
  for (const auto& ref : order) {
    const auto& snapshot = ref.get();
    OwnerPreviewItem item;
    item.slug = snapshot.slug;
    item.title = snapshot.title;
    item.workspace = snapshot.workspace;
    const auto* server = std::get_if<common::previews::types::ServerPreview>(&snapshot.kind);
    item.kind = server ? "server" : "file";
    item.src = host && server ? fmt::format("http://{}:{}/", *host, server->port)
                              : "/hm/preview/u/" + snapshot.slug + "/content";
    out.previews.push_back(std::move(item));
  }
  return out;
}

common::Json to_json(const OwnerPreviewBootstrap& bootstrap) {
  common::Json previews = common::Json::array();
  for (const auto& item : bootstrap.previews) {
    common::Json entry = common::Json::object();
    entry["slug"] = item.slug;
    entry["title"] = item.title;
    entry["workspace"] = item.workspace;
    entry["kind"] = item.kind;
    entry["src"] = item.src;
    previews.push_back(std::move(entry));
  }
  common::Json out = common::Json::object();
  out["selectedSlug"] = bootstrap.selected_slug;
  out["previews"] = std::move(previews);
  return out;
}

}  // namespace server::preview::bootstrap
