#include "support/log_capture.hpp"

#include "common/logging.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>
#include <sstream>

namespace hm_test {

class LogCapture::Sink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    text_.append(formatted.data(), formatted.size());
  }
  void flush_() override {}

 private:
  std::string text_;
};

LogCapture::LogCapture(std::string target) : target_(std::move(target)), sink_(std::make_shared<Sink>()) {
  sink_->set_pattern("%v");
  auto logger = common::logging::get(target_);
  // The per-item lines of a hot path moved from info and debug to trace: a
  // capture of a target whose debug lines are written sees those too.
  level_ = static_cast<int>(logger->level());
  if (logger->level() <= spdlog::level::debug) logger->set_level(spdlog::level::trace);
  logger->sinks().push_back(sink_);
}

LogCapture::~LogCapture() {
  auto logger = common::logging::get(target_);
  logger->set_level(static_cast<spdlog::level::level_enum>(level_));
  auto& sinks = logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
}

std::string LogCapture::text() const { return sink_->text(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text());
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace hm_test
