#pragma once

// The test chat plug-in of tests/peers installed as a channel plug-in.

#include <filesystem>

namespace hm_test {

// Writes the manifests into `plugin_dir` (the plug-in "testchat") and links
// its entry to the peer, so that node finds the SDK beside the peer.
void install_test_chat_plugin(const std::filesystem::path& plugin_dir);

}  // namespace hm_test
