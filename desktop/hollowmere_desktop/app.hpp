#pragma once

// The desktop program: start-up, the shared state that commands, the tray
// and tasks use, the window, the exit protocol. GTK and WebKit are touched on
// the main loop only (main_thread.hpp); everything that waits runs as a task
// on the asynchronous runtime.

#include "common/json.hpp"
#include "common/task_group.hpp"
#include "hollowmere_desktop/bounded_stop.hpp"
#include "hollowmere_desktop/controller.hpp"
#include "hollowmere_desktop/dadudari/run.hpp"
#include "hollowmere_desktop/onboarding.hpp"
#include "hollowmere_desktop/onboarding/auth_sessions.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GtkApplication GtkApplication;

namespace common::tunnels::manager {
class TunnelManager;
}

namespace hollowmere_desktop {

class Window;
class Tray;

// What the build fixes.
struct ShellOptions {
  // The front end's development server ("http://localhost:5181") in
  // development builds; the embedded assets otherwise.
  std::optional<std::string> dev_origin;
  // Test builds only: the page's console lines go to standard output.
  bool log_console = false;
  // Test builds only: WebKit's automation is allowed, so that a WebDriver
  // (WebKitWebDriver) may start a session that drives the window's view.
  bool automation = false;
};

inline constexpr std::string_view kApplicationId = "dev.hollowmere.Desktop";
inline constexpr std::string_view kAppVersion = "0.7.25";
// The shell's code for "restart the program": passes without stopping the service.
inline constexpr int kRestartExitCode = 2147483647;

// The slot of the first-run installer's run.
using InstallerRunState = dadudari::DadudariRunState;

class App {
 public:
  explicit App(ShellOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The whole program; its exit status.
  int run();

  const ShellOptions& options() const { return options_; }

  // ---- the asynchronous runtime ----
  boost::asio::any_io_executor executor();
  // Starts `task` in the program's task group; dropped (false) once the exit began.
  bool spawn(boost::asio::awaitable<void> task);
  // spawn() as a function, for launches that hand their watch of hm-launch on.
  std::function<bool(boost::asio::awaitable<void>)> keep_watching();

  // ---- shared state ----
  const std::shared_ptr<server::ServerDaemon>& daemon() const { return daemon_; }
  // Null until set-up registered it.
  std::shared_ptr<DaemonController> controller() const;
  onboarding::Gate& gate() { return gate_; }
  std::atomic<bool>& onboarding_active() { return onboarding_active_; }
  onboarding::OnboardingSessions& onboarding_sessions() { return onboarding_sessions_; }
  InstallerRunState& installer_run_state() { return installer_run_state_; }
  const std::shared_ptr<common::tunnels::manager::TunnelManager>& tunnels() const;

  // ---- events, from any thread ----
  // To the window's front end and to the program's own listeners (the tray
  // rebuilds on "launch-config-changed" and "onboarding-complete").
  void emit(std::string name, common::Json payload);

  // ---- main loop only ----
  // Builds the tray menu anew from the files and state of now. Throws.
  void rebuild_tray();
  void show_main_window();
  // The exit protocol: the first request stops the service before exiting.
  void request_exit(int code);
  // The stop of an exit when the display is gone and the main loop will
  // not run again: the service's stop, bounded, then every child killed.
  void stop_without_display();
  // Opens a token-carrying address through a forwarding page (opener.hpp);
  // the page is deleted after a minute. Throws.
  void open_with_redirect_page(const std::string& url);
  // Opens a web address in the browser: one with a `token` query through
  // the forwarding page, never on the browser's command line. Throws.
  void open_web_address(const std::string& url);
  void on_menu_item(const std::string& id);

  // ---- the application's start-up ----
  // Run once the session bus has made this the one instance, before GTK
  // opens the display: starts the runtime and the service, then opens the
  // display (when it cannot, the service stops and GTK ends the program).
  void start_as_the_instance();

 private:
  bool setup(std::string& error);
  void on_activate();
  // Makes the controller and starts the service's start-up task; a failure
  // is kept for the set-up to report.
  void start_service();
  // Stops the service, waiting at most `limit`.
  void stop_service_within(std::chrono::milliseconds limit);
  void start_runtime();
  // The runtime's tasks ended, then its threads; when that takes longer than
  // its bound, the program ends its children and exits from here, saying in
  // the log what it still waited for.
  void stop_runtime();
  // An exit's stop of the service that ran past its bound: the exit goes on
  // without it.
  void exit_without_the_service(int code);
  void final_exit();
  // Hooks the stop into the loss of the display.
  void watch_display();
  boost::asio::awaitable<void> startup_task(bool onboarding_due);
  boost::asio::awaitable<void> exit_task(int code);
  boost::asio::awaitable<void> tunnel_watcher();
  boost::asio::awaitable<void> remove_later(std::filesystem::path page);
  // The tray's launches run as tasks; a failure is logged after the prefix.
  void launch_from_tray(boost::asio::awaitable<void> launch, std::string warning_prefix);

  ShellOptions options_;
  // Half of the service's connections run here, each on this one thread
  // (http::Server::start); declared before the runtime's context so that
  // it outlives whatever the runtime holds of its sockets.
  boost::asio::io_context lane_{1};
  // The runtime: the service's owners, children and chat sockets, and the
  // other half of its connections, on one thread, so that a chat message
  // passes from an agent's pipe to its socket without waking another.
  boost::asio::io_context io_{1};
  std::vector<std::thread> threads_;
  std::vector<bounded_stop::Awaited> thread_ends_;  // of threads_, in order
  std::shared_ptr<void> work_;                      // keeps the runtime's threads running
  std::unique_ptr<common::TaskGroup> tasks_;

  std::shared_ptr<server::ServerDaemon> daemon_;
  onboarding::Gate gate_;
  onboarding::OnboardingSessions onboarding_sessions_;
  InstallerRunState installer_run_state_;
  std::atomic<bool> onboarding_active_{false};
  bool onboarding_due_ = false;
  std::string start_error_;
  mutable std::mutex controller_lock_;
  std::shared_ptr<DaemonController> controller_;

  GtkApplication* gtk_app_ = nullptr;
  std::unique_ptr<Window> window_;
  std::unique_ptr<Tray> tray_;
  bool activated_ = false;
  std::atomic<bool> exit_flag_{false};
  unsigned exit_watch_ = 0;  // the bound of an exit's stop of the service, while it runs
  int exit_code_ = 0;
};

// The program's entry: everything of main() but the choice of options.
int run_program(ShellOptions options);

}  // namespace hollowmere_desktop
