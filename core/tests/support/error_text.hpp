#pragma once

#include "common/error.hpp"
#include "common/record.hpp"

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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

// The message of the common::Error that `f` throws, without its causes, or
// "<no error>".
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::Error& e) {
    return e.message();
  }
  return "<no error>";
}

// The what() of what reading `input` as a T record throws, or "<no error>".
template <class T>
std::string error_of(std::string_view input, common::record::Source source = common::record::Source::Text) {
  return error_of([&] {
    switch (source) {
      case common::record::Source::Text:
        common::record::from_text<T>(input);
        break;
      case common::record::Source::Body:
        common::record::from_body<T>(input);
        break;
      case common::record::Source::Value:
        common::record::from_value<T>(common::Json::parse(input));
        break;
    }
  });
}

// An executable shell script at `path` (folders created) running `body`.
void write_script(const std::filesystem::path& path, const std::string& body);

}  // namespace hm_test
