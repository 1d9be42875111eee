#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace hm_test {

// Collects what one target's logger writes ("%v" lines) for one scope.
class LogCapture {
 public:
  explicit LogCapture(std::string target);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return out_.str(); }
  // The messages, one for each line written.
  std::vector<std::string> lines() const;
  bool contains(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  std::string target_;
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace hm_test
