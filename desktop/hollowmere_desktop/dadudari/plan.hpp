#pragma once

// The user's first-run answers, and the plan made from them: which items of
// the manifest apply on this platform, each after the items it depends on.

#include "common/json.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop::dadudari {

struct DadudariChoices {
  std::vector<std::string> agents;
  std::string tunnel = "none";
  std::vector<std::string> channels;
  std::string source = "global";
  std::string toolchain_mode = "system";
  std::optional<bool> portable_toolchain;
  bool shell_path = false;

  // A command's "choices": an object by key or an array by position. Throws
  // common::record's reading error ("invalid length 8, expected fewer
  // elements in array", "invalid type: null, expected a string", ...).
  static DadudariChoices from_command(const common::Json& value);
};

// "toolchainMode", trimmed, is "managed" in any ASCII case.
bool is_managed_mode(const DadudariChoices& choices);
// "portableToolchain" when given, else managed mode.
bool portable_toolchain_wanted(const DadudariChoices& choices);

// Whether one include_if condition holds for the choices.
bool condition_holds(std::string_view condition, const DadudariChoices& choices);

// The ids `item` depends on for these choices on `platform`: its own
// depends_on, without "essentials.git" for the channel plug-ins when the
// portable toolchain covers them, and with "essentials.node" for an agent
// program that npm installs.
std::vector<std::string> effective_item_dependencies(const DadudariItem& item, const DadudariChoices& choices,
                                                     std::string_view platform);

struct DadudariPlan {
  std::string platform;
  std::string source;
  std::vector<std::string> item_ids;
  std::vector<const DadudariItem*> items;  // into the manifest planned from, in item_ids' order
};

// Throws common::Error "dadudari item '<id>' depends on missing '<dep>'" or
// "cycle in dadudari item dependencies at '<id>'".
DadudariPlan plan_from_manifest(const Manifest& manifest, const DadudariChoices& choices, std::string_view platform);

common::Json item_summary(const DadudariItem& item);
common::Json plan_json(const DadudariPlan& plan);
common::Json manifest_summary(const Manifest& manifest);

}  // namespace hollowmere_desktop::dadudari
