#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace hm_test {

// Collects what one target's logger writes ("%v" lines) for one scope. Safe to
// read while other threads log.
class LogCapture {
 public:
  explicit LogCapture(std::string target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const;
  // The messages, one for each line written.
  std::vector<std::string> lines() const;
  bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  class Sink;
  std::string target_;
  std::shared_ptr<Sink> sink_;
  int level_ = 0;
};

}  // namespace hm_test
