// Saves COUNT profiles "<PREFIX>-<i>" through the profile store of the data
// directory in HOLLOWMERE_DATA_DIR, then prints "done".
// Usage: profile_saver PREFIX COUNT
#include "common/profiles.hpp"

#include <cstdio>
#include <exception>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    const int count = std::stoi(argv[2]);
    for (int i = 0; i < count; ++i) {
      common::profiles::ProfileDef profile;
      profile.id = std::string(argv[1]) + "-" + std::to_string(i);
      profile.label = profile.id;
      profile.provider = "deepseek";
      profile.api_configs["anthropic"].enabled = true;
      common::profiles::save_profile(profile);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "profile_saver: %s\n", e.what());
    return 1;
  }
  std::printf("done\n");
  return 0;
}
