#pragma once

// A profile as anyone but its local owner sees it, and the way back from
// that form (schema::write_masked gives its JSON).

#include "common/profiles/schema.hpp"

namespace common::profiles::schema {

// Credential values, the values of headers with a secret name
// (secrets::is_secret_name: "x-api-key", "Authorization") and what is secret
// in base URLs (a login, a key in the query) masked.
ProfileDef masked(const ProfileDef& profile);
// A credential or header value that is exactly kCredentialMask, and a base
// URL that is the masked form of the stored one, take what `stored` holds at
// the same place (headers pair by name); whatever a masked reader changed is
// kept.
void keep_masked(ProfileDef& sent, const ProfileDef& stored);

}  // namespace common::profiles::schema
