#pragma once

// The provider "custom": a server of the user's own for one of three wire
// formats. It lists no models and no default base URLs, so a profile gives
// both, and it authenticates with one API key.

#include "common/profiles/catalog.hpp"

namespace common::profiles::catalog::custom {

// Built on first use, then shared read-only.
const ProviderCatalog& custom();

}  // namespace common::profiles::catalog::custom
