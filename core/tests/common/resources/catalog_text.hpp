#pragma once

// Helpers of the catalog tests: the source file behind a compiled-in text, a
// strict parse that also refuses a key given twice in one object (the catalog
// readers refuse it; nlohmann would keep the last one silently), and the error
// text of a failing read.

#include "common/json.hpp"
#include "support/error_text.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace hm_test::catalog {

inline std::string source_text(const std::string& relative) {
  return read_file(source_path("core/common/resources/data") / relative);
}

class DuplicateKeyCheck : public nlohmann::json_sax<common::Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& key) override {
    if (!keys_.back().insert(key).second) throw std::runtime_error("duplicate field `" + key + "`");
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    throw std::runtime_error(e.what());
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

// Exactly one JSON value with only whitespace after it, and no repeated key.
inline common::Json parse_strict(std::string_view text) {
  DuplicateKeyCheck check;
  common::Json::sax_parse(text, &check);
  return common::Json::parse(text);
}

inline std::vector<std::string> keys_of(const common::Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The keys of `object` are some of `declared`, in declaration order: the readers
// skip a key they do not know, so a misspelt key would silently read as its default.
inline void expect_declared_keys(const common::Json& object, const std::vector<std::string>& declared,
                                 const std::string& where) {
  ASSERT_TRUE(object.is_object()) << where;
  auto next = declared.begin();
  for (const auto& key : keys_of(object)) {
    auto found = std::find(next, declared.end(), key);
    EXPECT_NE(found, declared.end()) << where << ": key " << key << " is not declared or out of order";
    if (found != declared.end()) next = found + 1;
  }
}

// The message of what `read` throws, or "<no error>".
inline std::string error_text(const std::function<void()>& read) { return error_of(read); }

}  // namespace hm_test::catalog
