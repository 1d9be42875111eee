#include "hollowmere_desktop/profiles/store_commands.hpp"

#include "common/error.hpp"
#include "common/json_text.hpp"
#include "common/profiles.hpp"
#include "common/profiles/catalog.hpp"
#include "common/record.hpp"
#include "server/api_types.hpp"
#include "server/resources/profiles.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace hollowmere_desktop::profiles::store {
namespace {

std::string message_of(const std::exception& e) {
  if (const auto* error = dynamic_cast<const common::Error*>(&e)) return error->message();
  return e.what();
}

// The store's errors carry their causes; the window shows the outer text.
template <class F>
auto outer_message(F&& work) {
  try {
    return work();
  } catch (const std::exception& e) {
    throw common::Error(message_of(e));
  }
}

}  // namespace

ProfileDef read_draft(const common::Json& draft, std::string_view command) {
  ProfileDef profile;
  try {
    const common::json_text::Node node = common::json_text::from_json(draft);
    server::resources::profiles::read_profile_draft(common::record::Value(node, common::record::Source::Value), profile,
                                                    "struct ProfileDraft");
  } catch (const common::Error& e) {
    throw common::Error(fmt::format("invalid args `draft` for command `{}`: {}", command, e.message()));
  }
  return profile;
}

ProfileDef create_profile(ProfileDef draft) {
  return outer_message([&] {
    draft.id = common::profiles::schema::generate_unique_id(draft.provider);
    common::profiles::save_profile(draft);
    return draft;
  });
}

void save_profile(const ProfileDef& profile) {
  outer_message([&] { common::profiles::save_profile(profile); });
}

void delete_profile(std::string_view id) {
  outer_message([&] { common::profiles::delete_profile(id); });
}

void reorder_profiles(std::span<const std::string> ids) {
  outer_message([&] { common::profiles::reorder_profiles(ids); });
}

common::Json get_profile(std::string_view id) {
  auto profile = common::profiles::load_profile(id);
  if (!profile) throw common::Error(fmt::format("profile '{}' not found", id));
  return common::profiles::schema::write_record(*profile);
}

}  // namespace hollowmere_desktop::profiles::store

namespace hollowmere_desktop::profiles::summary {
namespace {

namespace catalog = common::profiles::catalog;

// The lower-case letters A to Z only; other bytes as they are.
std::string folded_label(std::string_view label) {
  std::string out(label);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

common::Json profile_summary(const ProfileDef& profile) {
  auto summary = server::resources::profiles::model_profile_summary(profile);
  // The editor shows the catalog endpoint's fixed headers alone; the
  // profile's own headers are its to edit, not a summary's.
  summary.api_type_headers.clear();
  if (const auto* provider = catalog::get(profile.provider)) {
    for (const auto& kind : summary.api_types) {
      std::optional<std::string_view> wanted;
      auto config = common::profiles::schema::api_config_for(profile, kind);
      if (config && config->enabled && config->endpoint_id) wanted = *config->endpoint_id;
      const auto* endpoint = catalog::find_endpoint(*provider, kind, wanted);
      if (endpoint && !endpoint->headers.empty()) summary.api_type_headers[kind] = endpoint->headers;
    }
  }
  return server::api_types::write_record(summary);
}

common::Json profile_summaries() {
  common::Json out = common::Json::array();
  for (const auto& profile : common::profiles::ordered_profiles()) out.push_back(profile_summary(profile));
  return out;
}

common::Json catalog_entries() {
  std::vector<const catalog::ProviderCatalog*> providers;
  for (const auto& provider : catalog::all())
    if (!provider.hidden_from_picker) providers.push_back(&provider);
  std::stable_sort(providers.begin(), providers.end(), [](const auto* a, const auto* b) {
    const std::string la = folded_label(a->label);
    const std::string lb = folded_label(b->label);
    if (la != lb) return la < lb;
    return a->id < b->id;
  });
  common::Json out = common::Json::array();
  for (const auto* provider : providers) {
    common::Json endpoints = common::Json::array();
    for (const auto& endpoint : provider->endpoints) endpoints.push_back(catalog::write_record(endpoint));
    out.push_back(
        common::Json{{"id", provider->id},
                     {"label", provider->label},
                     {"icon", provider->icon ? common::Json(*provider->icon) : common::Json(nullptr)},
                     {"homepage", provider->homepage ? common::Json(*provider->homepage) : common::Json(nullptr)},
                     {"endpoints", std::move(endpoints)}});
  }
  return out;
}

}  // namespace hollowmere_desktop::profiles::summary
