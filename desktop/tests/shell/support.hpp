#pragma once

// What the desktop program's tests use: the program started as a real
// process with its output in a file, its tray menu read and clicked over
// DBusMenu on the test's session bus, the X server looked at and clicked
// through a driver, and a browser stand-in registered as the default web
// handler.

#include "common/json.hpp"
#include "support/http_server.hpp"
#include "support/ports.hpp"
#include "support/temp_home.hpp"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace hm_desktop_test {

inline constexpr std::chrono::seconds kLimit{90};
// The service's fixed port (the tests that use it hold a lock on it).
inline constexpr std::uint16_t kServicePort = 12358;

// A private home with its data, runtime and XDG folders, set in this
// process's environment (which the programs it starts inherit), and a
// stand-in browser: the default handler of http and https addresses, which
// appends each address it is given to opened.txt.
class Session {
 public:
  Session();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path opened_file() const { return root() / "opened.txt"; }
  // The addresses the stand-in browser was given, in order.
  std::vector<std::string> opened() const;

 private:
  hm_test::TempDir dir_;
  std::vector<std::unique_ptr<hm_test::ScopedEnv>> env_;
};

// A program started with standard output and error in a log file.
class Program {
 public:
  explicit Program(const std::filesystem::path& executable, const std::filesystem::path& log);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  pid_t pid() const { return pid_; }
  std::string log() const;
  // How many times `text` occurs in the log.
  int count(const std::string& text) const;
  bool wait_for(const std::string& text, std::chrono::seconds limit = kLimit) const;
  void signal(int signo) const;
  // The exit status once it ended (reaped), -1 after `limit` or on a signal.
  int wait_exit(std::chrono::seconds limit = kLimit);
  // The processes whose parent it is.
  std::vector<pid_t> children() const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path log_;
};

std::filesystem::path program_path(const std::string& name);

// The development server's fixed port, which the development build loads.
inline constexpr std::uint16_t kDevPort = 5181;

// A test page: the script after the one that every page starts with, which
// names the script bridge `bridge` and defines `call(cmd, args)`, resolving
// to {ok, value} with the answer or the error text.
std::string page_with_script(const std::string& script);

// The page on the development port: "/" serves it, "/go" answers once go()
// was called, "/report" keeps what the page posts. More routes through
// server().
class DevPage {
 public:
  explicit DevPage(std::string html);
  hm_test::HttpServer& server() { return server_; }
  void go() { go_.set_value(); }
  // The posted report; none after `limit`.
  std::optional<common::Json> report(std::chrono::seconds limit = kLimit);

 private:
  std::string html_;
  std::promise<void> go_;
  std::shared_future<void> go_given_;
  std::promise<std::string> report_;
  std::future<std::string> reported_;
  hm_test::HttpServer server_;
};

// The screen through hm_desktop_x11_driver.
long count_pixels(int r, int g, int b);
bool screenshot(const std::filesystem::path& png);
void click_at(int x, int y);
// A window manager's close request to the top-level windows of that title.
bool close_window(const std::string& title);

// The tray's DBusMenu, read and clicked as a panel would.
struct MenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool separator = false;
  int depth = 0;
};
class TrayMenu {
 public:
  // Every entry, depth first; empty while the menu is not exported.
  static std::vector<MenuEntry> layout();
  static std::optional<MenuEntry> find(const std::string& label);
  static void click(int id);
};

}  // namespace hm_desktop_test
