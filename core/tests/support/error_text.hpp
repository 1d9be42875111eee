#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <string>

namespace hm_test {

// The what() of what `f` throws, or "<no error>".
inline std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// An executable shell script at `path` (folders created) running `body`.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace hm_test
