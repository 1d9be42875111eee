// Adds COUNT members "<TAG>_<i>" to a settings document, one JSON Patch each,
// then prints "done". Usage: settings_patcher SETTINGS_PATH TAG COUNT
#include "common/config/store.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  try {
    const std::string tag = argv[2];
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      common::Json patch = common::Json::array();
      patch.push_back({{"op", "add"}, {"path", "/" + tag + "_" + std::to_string(i)}, {"value", i}});
      common::config::patch_settings_json_at(argv[1], patch);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "settings_patcher: %s\n", e.what());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
