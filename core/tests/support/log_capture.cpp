#include "support/log_capture.hpp"

#include "common/logging.hpp"

#include <algorithm>

namespace hm_test {

LogCapture::LogCapture(std::string target)
    : target_(std::move(target)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
  sink_->set_pattern("%v");
  common::logging::get(target_)->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto& sinks = common::logging::get(target_)->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace hm_test
