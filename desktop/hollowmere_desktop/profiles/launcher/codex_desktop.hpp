#pragma once

// Codex Desktop under a model profile: the overrides profile rendering gives
// Codex on its command line are written into ~/.codex/config.toml instead, a
// few root keys and one provider table "hollowmere_<profile>". The user's
// lines that the overlay replaces stay in the file where they stood,
// commented out between markers, and come back when a direct launch removes
// the overlay, which gives the file back byte for byte. The file is handled
// line by line, each line with its own line end, never as a TOML document.

#include "common/profiles/render.hpp"
#include "common/profiles/schema.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hollowmere_desktop::profiles::launcher::codex_desktop {

inline constexpr std::string_view kMarker = "HOLLOWMERE-CODEX-DESKTOP";

std::filesystem::path codex_config_path();
std::string provider_id_for(std::string_view profile_id);
// The string a TOML value text holds, or nothing.
std::optional<std::string> parse_toml_string(std::string_view text);
std::optional<std::string> root_key_for_line(std::string_view start_trimmed_line);
std::string cleanup_hollowmere_blocks(std::string_view text);
std::string remove_unmarked_hollowmere_overlay(std::string_view text);
// Loopback "/mcp" addresses on the service's port become "/hm/mcp".
std::string rewrite_local_mcp_addresses(std::string_view line, std::uint16_t service_port);

// The new text of the file for one apply (no file is read or written).
std::string overlay_text(std::string_view current, const common::profiles::schema::ProfileDef& profile,
                         std::string_view run_id, const std::vector<std::string>& rendered_args,
                         const common::profiles::render::EnvList& env, std::uint16_t service_port);

void apply_profile_overlay(const common::profiles::schema::ProfileDef& profile, std::string_view run_id,
                           common::profiles::render::RenderedProfile rendered);
void cleanup_profile_overlay();

}  // namespace hollowmere_desktop::profiles::launcher::codex_desktop
