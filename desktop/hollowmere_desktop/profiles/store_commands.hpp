#pragma once

// The profile editor's commands over the profile store: the record the window
// edits (a profile without its id), the summaries of the profile list and
// the provider catalog the editor offers. Errors are common::Error with the
// store's own message.

#include "common/json.hpp"
#include "common/profiles/schema.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::profiles::store {

using common::profiles::schema::ProfileDef;

// The draft argument as a profile with an empty id; "invalid args `draft` for
// command `<command>`: <reason>" when it cannot be read.
ProfileDef read_draft(const common::Json& draft, std::string_view command);

// The draft under a fresh id made from its provider, stored; the stored
// profile.
ProfileDef create_profile(ProfileDef draft);
void save_profile(const ProfileDef& profile);
void delete_profile(std::string_view id);
void reorder_profiles(std::span<const std::string> ids);
// The stored profile in full, credentials included; "profile '<id>' not found".
common::Json get_profile(std::string_view id);

}  // namespace hollowmere_desktop::profiles::store

namespace hollowmere_desktop::profiles::summary {

using common::profiles::schema::ProfileDef;

// One profile as the profile list and the launch menus show it.
common::Json profile_summary(const ProfileDef& profile);
// Every stored profile's summary, in profile order.
common::Json profile_summaries();
// The providers the editor offers (hidden ones left out), by label without
// regard to the case of A to Z, then by id.
common::Json catalog_entries();

}  // namespace hollowmere_desktop::profiles::summary
