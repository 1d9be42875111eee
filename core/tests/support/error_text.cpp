#include "support/error_text.hpp"

#include "support/temp_home.hpp"

#include <sys/stat.h>

namespace hm_test {

void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

}  // namespace hm_test
