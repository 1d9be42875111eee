#pragma once

// The installer's window commands that answer at once: "dadudari_manifest"
// and "dadudari_plan". The desktop program and the test probe call the same
// bodies; only the probe plans for another platform or another manifest.

#include "common/json.hpp"
#include "hollowmere_desktop/commands.hpp"
#include "hollowmere_desktop/dadudari/manifest.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace hollowmere_desktop::dadudari {

struct CommandContext {
  std::string platform = std::string(kPlatform);
  std::optional<std::string> manifest_text;  // none: the built-in manifest
};

using LoopCommandBody = commands::Answer (*)(const CommandContext&, const common::Json& args);

// dadudari_manifest, dadudari_plan; null for other names.
LoopCommandBody loop_command(std::string_view name);

}  // namespace hollowmere_desktop::dadudari
