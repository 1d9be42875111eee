#include "hollowmere_desktop/dadudari/plan.hpp"

#include "common/agent_detection/sources.hpp"
#include "common/ascii.hpp"
#include "common/error.hpp"
#include "common/record.hpp"
#include "common/unicode.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace hollowmere_desktop::dadudari {

namespace {

using common::Json;

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The agent id of "agents.<id>.cli", or none for any other item id.
std::optional<std::string_view> agent_of(std::string_view id) {
  constexpr std::string_view prefix = "agents.";
  constexpr std::string_view suffix = ".cli";
  if (id.size() < prefix.size() + suffix.size() || !id.starts_with(prefix) || !id.ends_with(suffix))
    return std::nullopt;
  return id.substr(prefix.size(), id.size() - prefix.size() - suffix.size());
}

Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

using Index = std::unordered_map<std::string_view, const DadudariItem*>;

class Planner {
 public:
  Planner(const Manifest& manifest, const DadudariChoices& choices, std::string_view platform)
      : manifest_(manifest), choices_(choices), platform_(platform) {
    // Of two items with one id the later is the one planned by that id.
    for (const auto& item : manifest_.items) index_[item.id] = &item;
  }

  DadudariPlan plan() {
    const bool skip_git = portable_toolchain_wanted(choices_) && platform_ != "windows";
    for (const auto& item : manifest_.items) {
      if (!item.applies_on(platform_)) continue;
      if (skip_git && item.id == "essentials.git") continue;
      const bool chosen =
          std::any_of(item.include_if.begin(), item.include_if.end(),
                      [&](const std::string& condition) { return condition_holds(condition, choices_); });
      if (chosen) expand(item);
    }
    // Roots in manifest order, so one set of choices always plans alike.
    for (const auto& item : manifest_.items)
      if (selected_.contains(item.id)) visit(item.id);
    DadudariPlan out{std::string(platform_), choices_.source, {}, {}};
    for (const auto& id : order_) {
      out.item_ids.push_back(id);
      out.items.push_back(first_with(id));
    }
    return out;
  }

 private:
  void expand(const DadudariItem& item) {
    if (!selected_.insert(item.id).second) return;
    for (const auto& dependency : effective_item_dependencies(item, choices_, platform_)) {
      auto found = index_.find(dependency);
      if (found == index_.end())
        throw common::Error(fmt::format("dadudari item '{}' depends on missing '{}'", item.id, dependency));
      if (!found->second->applies_on(platform_)) continue;
      expand(*found->second);
    }
  }

  void visit(const std::string& id) {
    if (done_.contains(id)) return;
    if (!in_progress_.insert(id).second)
      throw common::Error(fmt::format("cycle in dadudari item dependencies at '{}'", id));
    auto found = index_.find(id);
    if (found == index_.end()) throw common::Error(fmt::format("planned dadudari item missing: {}", id));
    for (const auto& dependency : effective_item_dependencies(*found->second, choices_, platform_)) {
      if (!selected_.contains(dependency)) continue;
      auto dep = index_.find(dependency);
      if (dep == index_.end()) throw common::Error(fmt::format("planned dadudari item missing: {}", dependency));
      if (!dep->second->applies_on(platform_)) continue;
      visit(dependency);
    }
    in_progress_.erase(id);
    done_.insert(id);
    order_.push_back(id);
  }

  const DadudariItem* first_with(const std::string& id) const {
    for (const auto& item : manifest_.items)
      if (item.id == id) return &item;
    return nullptr;
  }

  const Manifest& manifest_;
  const DadudariChoices& choices_;
  std::string_view platform_;
  Index index_;
  std::unordered_set<std::string> selected_;
  std::unordered_set<std::string> in_progress_;
  std::unordered_set<std::string> done_;
  std::vector<std::string> order_;
};

}  // namespace

void read_record(const common::record::Value& v, DadudariChoices& out) {
  common::record::Fields("DadudariChoices")
      .opt("agents", out.agents)
      .opt("tunnel", out.tunnel)
      .opt("channels", out.channels)
      .opt("source", out.source)
      .opt("toolchainMode", out.toolchain_mode)
      .opt("portableToolchain", out.portable_toolchain)
      .opt("shellPath", out.shell_path)
      .read(v);
}

DadudariChoices DadudariChoices::from_command(const Json& value) {
  return common::record::from_value<DadudariChoices>(value);
}

bool is_managed_mode(const DadudariChoices& choices) {
  return common::ascii::iequals(common::unicode::trim(choices.toolchain_mode), "managed");
}

bool portable_toolchain_wanted(const DadudariChoices& choices) {
  return choices.portable_toolchain.value_or(is_managed_mode(choices));
}

bool condition_holds(std::string_view condition, const DadudariChoices& choices) {
  if (condition == "always") return true;
  if (condition == "agent:any") return !choices.agents.empty();
  if (condition == "channels:any") return !choices.channels.empty();
  if (condition == "tunnel:any") return choices.tunnel != "none";
  if (condition == "shell_path:true") return choices.shell_path;
  if (condition == "toolchain:system") return !is_managed_mode(choices);
  if (condition == "toolchain:managed") return is_managed_mode(choices);
  if (condition.starts_with("agent:")) return contains(choices.agents, condition.substr(6));
  if (condition.starts_with("tunnel:")) return choices.tunnel == condition.substr(7);
  if (condition.starts_with("managed-tunnel:"))
    return is_managed_mode(choices) && choices.tunnel == condition.substr(15);
  return false;
}

std::vector<std::string> effective_item_dependencies(const DadudariItem& item, const DadudariChoices& choices,
                                                     std::string_view platform) {
  std::vector<std::string> out = item.depends_on;
  if (item.id == "channels.plugins" && portable_toolchain_wanted(choices) && platform != "windows")
    std::erase(out, std::string("essentials.git"));
  if (auto agent = agent_of(item.id);
      agent && common::agent_detection::agent_uses_npm_install(*agent) && !contains(out, "essentials.node"))
    out.emplace_back("essentials.node");
  return out;
}

DadudariPlan plan_from_manifest(const Manifest& manifest, const DadudariChoices& choices, std::string_view platform) {
  return Planner(manifest, choices, platform).plan();
}

Json item_summary(const DadudariItem& item) {
  Json out = Json::object();
  out["id"] = item.id;
  out["label"] = item.label;
  out["group"] = item.group;
  out["category"] = item.category;
  out["description"] = text_or_null(item.description);
  out["severity"] = text_or_null(item.severity);
  out["kind"] = text_or_null(item.kind);
  out["managed"] = item.managed;
  out["hasRepair"] = item.repair.has_value();
  out["secret"] = item.secret;
  out["settingsKey"] = text_or_null(item.settings_key);
  return out;
}

Json plan_json(const DadudariPlan& plan) {
  Json items = Json::array();
  for (const auto* item : plan.items) items.push_back(item_summary(*item));
  Json out = Json::object();
  out["platform"] = plan.platform;
  out["source"] = plan.source;
  out["itemIds"] = plan.item_ids;
  out["items"] = std::move(items);
  return out;
}

Json manifest_summary(const Manifest& manifest) {
  Json sources = Json::object();
  for (const auto& [key, source] : manifest.sources) {
    Json entry = Json::object();
    entry["label"] = source.label;
    entry["node_index"] = source.node_index;
    entry["node_dist"] = source.node_dist;
    entry["npm_registry"] = source.npm_registry;
    sources[key] = std::move(entry);
  }
  Json items = Json::array();
  for (const auto& item : manifest.items) items.push_back(item_summary(item));
  Json out = Json::object();
  out["id"] = manifest.dadudari.id;
  out["name"] = manifest.dadudari.name;
  out["schema"] = manifest.dadudari.schema;
  out["version"] = manifest.dadudari.version;
  out["sources"] = std::move(sources);
  out["items"] = std::move(items);
  return out;
}

}  // namespace hollowmere_desktop::dadudari
