#pragma once

// The profile step of the migration: brings model-profile files of older
// layouts into the current form and returns the writes that would do so. It
// writes nothing itself; the driver backs up and applies the writes. What it
// repairs: "api_types"/"overrides" instead of "api_configs", a connection's
// "proxy" instead of "bridge", one bridged model in "upstreamModel"/
// "fakeModelId" instead of "models", provider, endpoint, label, auth-mode and
// API-kind ids the catalog no longer uses, and profiles that reach the local
// agent API without its current token as their API key.
//
// A profile that cannot be read or converted is skipped with a warning and
// its file stays as it is; the step never fails as a whole.

#include "common/auth/token.hpp"
#include "common/migration.hpp"
#include "common/migration/legacy_profile.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace common::migration::profile_migration {

// The auth-file record at the path; any read or parse failure gives nothing,
// without a log.
std::optional<auth::token::AuthFile> read_auth_file_at(const std::filesystem::path& path);

// "agent_token" of auth.json, else "token" of local-agent-api-auth.json,
// trimmed; only 64 hexadecimal digits count, returned in lower case. The
// value is a secret: never log it.
std::optional<std::string> local_agent_api_token(const std::filesystem::path& data);

// The four retired DashScope endpoint ids become their successors; any other
// id, and an absent one, stay as they are.
std::optional<std::string> normalize_dashscope_endpoint_id(std::optional<std::string> endpoint_id);

// The renamed providers ("qwen", "kimi") and the retired ids of DashScope,
// Kimi, Gemini and Azure; true when a repair applied.
bool migrate_legacy_profile_provider(legacy_profile::MigrationProfile& profile);

// The "*.json" files of "<data>/profiles" in ascending order of their names. A
// missing folder gives nothing; one that cannot be listed is logged.
std::vector<std::filesystem::path> profile_files(const std::filesystem::path& data);

// The rewrite of one profile file, or nothing when it needs none or cannot be
// converted (logged).
std::optional<Change> profile_change(const std::filesystem::path& file, const std::optional<std::string>& token);

// The rewrites of every profile file that needs one, in file order.
std::vector<Change> profile_changes(const std::filesystem::path& data);

}  // namespace common::migration::profile_migration
