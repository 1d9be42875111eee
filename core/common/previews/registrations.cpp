#include "common/previews/registrations.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json.hpp"
#include "common/logging.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

namespace common::previews::registrations {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> registrations_logger() { return logging::get("common::previews"); }

std::mutex active_lock;
std::optional<fs::path> active;

}  // namespace

}  // namespace common::previews::registrations

namespace common::previews::types {

void read_record(const record::Value& v, Listener& out) {
  record::Fields("Listener").no_array_form().req("pid", out.pid).req("start_time", out.start_time).read(v);
}

void read_record(const record::Value& v, PortListeners& out) {
  record::Fields("PortListeners").no_array_form().req("port", out.port).req("listeners", out.listeners).read(v);
}

}  // namespace common::previews::types

namespace common::previews::registrations {

std::vector<types::PortListeners> normalised(std::vector<types::PortListeners> ports) {
  std::map<std::uint16_t, std::set<types::Listener>> by_port;
  for (auto& entry : ports) by_port[entry.port].insert(entry.listeners.begin(), entry.listeners.end());
  std::vector<types::PortListeners> out;
  for (auto& [port, listeners] : by_port) out.push_back({port, {listeners.begin(), listeners.end()}});
  return out;
}

std::string file_form(const std::vector<types::PortListeners>& ports) {
  Json array = Json::array();
  for (const auto& entry : ports) {
    Json listeners = Json::array();
    for (const auto& l : entry.listeners) listeners.push_back(Json{{"pid", l.pid}, {"start_time", l.start_time}});
    array.push_back(Json{{"port", entry.port}, {"listeners", std::move(listeners)}});
  }
  return json::compact(array);
}

fs::path registration_path() { return config::state_file("preview-cleanup-ports.json"); }

// A test program's cases each move the data folder to one of their own and
// remove it after: a path taken once for the process would have every later
// case's servers written below the first case's folder, making it again.
fs::path activate_path() {
  auto path = registration_path();
  std::lock_guard lock(active_lock);
  if (active != path) active = std::move(path);
  return *active;
}

std::optional<fs::path> active_path() {
  std::lock_guard lock(active_lock);
  return active;
}

void persist_active(std::vector<types::PortListeners> ports) {
  const auto path = active_path();
  if (!path) return;
  ports = normalised(std::move(ports));
  try {
    if (*path != registration_path()) return;
    if (ports.empty()) {
      remove_at(*path);
    } else {
      file_replace::write_private(*path, file_form(ports));
    }
  } catch (const Error& e) {
    registrations_logger()->warn(
        logging::with_fields("failed to persist Preview cleanup ports",
                             {logging::debug("path", *path), logging::display("error", e.what())}));
  }
}

std::vector<types::PortListeners> read_at(const fs::path& path) {
  std::optional<std::string> text;
  try {
    text = file_read::read_if_exists(path);
  } catch (const OsError&) {
    rethrow_with_context("read " + path.string());
  }
  if (!text) return {};
  return with_context("parse " + path.string(),
                      [&] { return record::from_text<std::vector<types::PortListeners>>(*text); });
}

void remove_at(const fs::path& path) {
  std::error_code ec;
  if (fs::remove(path, ec) || !ec || ec == std::errc::no_such_file_or_directory) return;
  throw_os_error("remove " + path.string(), ec.value());
}

}  // namespace common::previews::registrations
