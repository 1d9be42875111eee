#pragma once

// The private folders of one plug-in instance below the data directory: its
// cache (told to the plug-in at the handshake) and its state (given in its
// environment). The instance id is encoded into one folder name, so no id
// can reach outside the channels folders.

#include "common/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace common::channels::plugin_paths {

struct PluginRuntimeDirs {
  std::filesystem::path cache_dir;  // <data>/.cache/channels/instance-<id>
  std::filesystem::path state_dir;  // <data>/state/channels/instance-<id>
};

// "instance-" and the id in the form-urlencoded byte serialization: letters,
// digits and *-._ kept, a space as '+', every other byte as %XX.
std::string instance_dir_name(std::string_view instance_id);

// Touches nothing on disk.
PluginRuntimeDirs plugin_runtime_dirs(std::string_view instance_id);

// Both folders exist and are 0700 when this succeeds; the folders it creates
// on the way are 0700 from the start. An instance folder that is already
// there is reset to 0700 only when it is a real folder owned by us; anything
// else there (a link, a file, another user's folder) is an error, as is the
// first failing step.
Result<PluginRuntimeDirs> prepare_plugin_runtime_dirs(std::string_view instance_id);

}  // namespace common::channels::plugin_paths
