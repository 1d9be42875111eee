#include "hollowmere_desktop/app.hpp"

#include "common/error.hpp"
#include "common/logging.hpp"
#include "common/migration.hpp"
#include "common/overloaded.hpp"
#include "common/previews.hpp"
#include "common/process/limits.hpp"
#include "common/process/registry.hpp"
#include "common/process/spawn.hpp"
#include "common/tunnels/manager.hpp"
#include "hollowmere_desktop/bounded_stop.hpp"
#include "hollowmere_desktop/color_scheme.hpp"
#include "hollowmere_desktop/display_loss.hpp"
#include "hollowmere_desktop/main_thread.hpp"
#include "hollowmere_desktop/navigation.hpp"
#include "hollowmere_desktop/opener.hpp"
#include "hollowmere_desktop/profiles/launch_commands.hpp"
#include "hollowmere_desktop/startup_id.hpp"
#include "hollowmere_desktop/tray.hpp"
#include "hollowmere_desktop/tray_menu.hpp"
#include "hollowmere_desktop/window.hpp"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <iostream>
#include <optional>
#include <utility>

namespace hollowmere_desktop {
namespace {

namespace asio = boost::asio;
namespace logging = common::logging;

auto app_logger() { return logging::get("hollowmere_desktop"); }

// Tasks get this long to finish at the program's end before they are cut off.
constexpr std::chrono::milliseconds kTaskGrace{1000};

// Without a display (lost, or never opened) the service's stop gets this
// long; then the children are killed all the same.
constexpr std::chrono::seconds kStopWithoutDisplayLimit{10};

// An exit's stop of the service gets this long before the program goes on to
// its end without it; a stop that hangs (a lock never given back on the
// runtime's thread) must not keep the program and its children running.
constexpr guint kExitStopLimitSeconds = 20;

// The end of the runtime (its tasks, then its threads) gets this long; then
// the program ends its children and exits without it (bounded_stop.hpp).
constexpr std::chrono::seconds kRuntimeStopLimit{10};
// What a thread of the runtime gets at least once its context is stopped,
// even when the tasks' end took the whole bound.
constexpr std::chrono::seconds kThreadEndLimit{1};

// An open action that failed says why, in the log and in a dialog of its
// own; the program goes on.
void report_open_failure(const std::string& action, const std::string& error) {
  app_logger()->warn("[tray] {} failed: {}", action, error);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s could not open the browser", action.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", error.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), ("Hollowmere: " + action).c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

gboolean on_exit_signal(gpointer data) {
  static_cast<App*>(data)->request_exit(0);
  return G_SOURCE_CONTINUE;
}

struct OverdueExit {
  App* app;
  int code;
};

// The one program whose display loss hook runs (a plain function pointer).
std::atomic<App*> display_owner{nullptr};

// The program's application type: its start-up, which GApplication runs once
// the session bus has made this the one instance, starts the service before
// GTK's own start-up opens the display, the longest step of a start.
struct HmApplication {
  GtkApplication parent;
  App* app;
};

struct HmApplicationClass {
  GtkApplicationClass parent;
};

G_DEFINE_TYPE(HmApplication, hm_application, GTK_TYPE_APPLICATION)

void hm_application_init(HmApplication* self) { self->app = nullptr; }

void hm_application_startup(GApplication* application) {
  reinterpret_cast<HmApplication*>(application)->app->start_as_the_instance();
  G_APPLICATION_CLASS(hm_application_parent_class)->startup(application);
}

void hm_application_class_init(HmApplicationClass* type) {
  G_APPLICATION_CLASS(type)->startup = hm_application_startup;
}

GtkApplication* new_application(const std::string& id, App& app) {
  auto* made = static_cast<HmApplication*>(g_object_new(hm_application_get_type(), "application-id", id.c_str(),
                                                        "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
  made->app = &app;
  return GTK_APPLICATION(made);
}

}  // namespace

App::App(ShellOptions options) : options_(std::move(options)) {}

App::~App() = default;

asio::any_io_executor App::executor() { return tasks_->executor(); }

std::function<bool(asio::awaitable<void>)> App::keep_watching() {
  return [this](asio::awaitable<void> task) { return spawn(std::move(task)); };
}

bool App::spawn(asio::awaitable<void> task) {
  if (!tasks_) return false;
  return tasks_->spawn(asio::make_strand(io_), std::move(task));
}

std::shared_ptr<DaemonController> App::controller() const {
  std::lock_guard lock(controller_lock_);
  return controller_;
}

const std::shared_ptr<common::tunnels::manager::TunnelManager>& App::tunnels() const { return daemon_->tunnels(); }

void App::emit(std::string name, common::Json payload) {
  main_thread::post([this, name = std::move(name), payload = std::move(payload)] {
    if (window_) window_->deliver_event(name, payload);
    if (name == "onboarding-complete" || name == "launch-config-changed") {
      try {
        rebuild_tray();
      } catch (const std::exception& e) {
        app_logger()->warn("[tray] failed to rebuild launch menu: {}", e.what());
      }
    }
  });
}

void App::rebuild_tray() {
  main_thread::assert_main("App::rebuild_tray");
  if (!tray_) return;
  const bool has_url = daemon_->tunnels() && daemon_->tunnels()->has_url();
  tray_->set_menu(tray::build_menu(tray::MenuState{!onboarding_active_.load(), has_url}));
}

void App::show_main_window() {
  main_thread::assert_main("App::show_main_window");
  if (window_) window_->present();
}

void App::request_exit(int code) {
  main_thread::assert_main("App::request_exit");
  // Held back while the service stops; the exit task asks again. A request
  // before the service was begun (a SIGTERM early in a start) has nothing to
  // stop and ends the program at once.
  if (code != kRestartExitCode && !exit_flag_.exchange(true) && controller() && spawn(exit_task(code))) {
    exit_watch_ = g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, kExitStopLimitSeconds,
        +[](gpointer data) -> gboolean {
          const auto* overdue = static_cast<OverdueExit*>(data);
          overdue->app->exit_without_the_service(overdue->code);
          return G_SOURCE_REMOVE;
        },
        new OverdueExit{this, code}, +[](gpointer data) { delete static_cast<OverdueExit*>(data); });
    return;
  }
  if (exit_watch_ != 0) g_source_remove(std::exchange(exit_watch_, 0));
  exit_code_ = code;
  if (gtk_app_) g_application_quit(G_APPLICATION(gtk_app_));
}

void App::exit_without_the_service(int code) {
  main_thread::assert_main("App::exit_without_the_service");
  exit_watch_ = 0;
  app_logger()->warn("[Hollowmere] the service did not stop within {} s; exiting without waiting for it",
                     kExitStopLimitSeconds);
  exit_code_ = code;
  if (gtk_app_) g_application_quit(G_APPLICATION(gtk_app_));
}

void App::open_with_redirect_page(const std::string& url) {
  main_thread::assert_main("App::open_with_redirect_page");
  const auto page = opener::write_redirect_page(url);
  spawn(remove_later(page));
  char* uri = g_filename_to_uri(page.c_str(), nullptr, nullptr);
  const std::string text = uri ? uri : "";
  g_free(uri);
  opener::open_in_browser(text);
}

void App::open_web_address(const std::string& url) {
  main_thread::assert_main("App::open_web_address");
  if (navigation::carries_token(url)) open_with_redirect_page(url);
  else opener::open_in_browser(url);
}

void App::launch_from_tray(asio::awaitable<void> launch, std::string warning_prefix) {
  spawn([](asio::awaitable<void> launch, std::string warning_prefix) -> asio::awaitable<void> {
    try {
      co_await std::move(launch);
    } catch (const common::Error& e) {
      app_logger()->warn("{}{}", warning_prefix, e.message());
    } catch (const std::exception& e) {
      app_logger()->warn("{}{}", warning_prefix, e.what());
    }
  }(std::move(launch), std::move(warning_prefix)));
}

void App::on_menu_item(const std::string& id) {
  main_thread::assert_main("App::on_menu_item");
  const auto action = tray::decode_menu_id(id);
  // DBusMenu delivers clicks on disabled items too: the state of now decides.
  if (tray::needs_enabled(action) && onboarding_active_.load()) return;
  std::visit(common::overloaded{
                 [&](const tray::action::Quit&) { request_exit(0); },
                 [&](const tray::action::ShowWindow&) { show_main_window(); },
                 [&](const tray::action::OpenLocal&) {
                   const std::string base = "http://127.0.0.1:" + std::to_string(daemon_->port()) + "/hm";
                   try {
                     open_with_redirect_page(tray::dashboard_url_with_token(base));
                   } catch (const std::exception& e) {
                     report_open_failure("Open Dashboard", e.what());
                   }
                 },
                 [&](const tray::action::OpenTunnel&) {
                   const auto& tunnels = daemon_->tunnels();
                   const auto url = tunnels ? tunnels->first_url() : std::nullopt;
                   if (!url) return;
                   try {
                     open_with_redirect_page(tray::tunnel_url_with_token(tray::tunnel_dashboard_base(*url)));
                   } catch (const std::exception& e) {
                     report_open_failure("Open Tunnel", e.what());
                   }
                 },
                 [&](const tray::action::LaunchDefault&) {
                   launch_from_tray(profiles::profiles_launch_default(keep_watching()),
                                    "[tray] failed to launch default agent: ");
                 },
                 [&](const tray::action::LaunchDirect& direct) {
                   launch_from_tray(profiles::profiles_launch_direct(direct.agent_id, keep_watching()),
                                    "[tray] failed to direct launch menu item '" + id + "': ");
                 },
                 [&](const tray::action::LaunchProfile& launch) {
                   launch_from_tray(profiles::profiles_launch(launch.profile_id, launch.launch_target, keep_watching()),
                                    "[tray] failed to launch profile menu item '" + id + "': ");
                 },
                 [&](const tray::action::Invalid& invalid) { app_logger()->warn("{}", invalid.warning); },
                 [&](const tray::action::Nothing&) {},
             },
             action);
}

bool App::setup(std::string& error) {
  // Again now that the window's display is surely open: GDK sets its own
  // handler when it opens one.
  watch_display();
  if (!start_error_.empty()) {
    error = start_error_;
    return false;
  }
  try {
    const bool has_url = daemon_->tunnels() && daemon_->tunnels()->has_url();
    tray_ = std::make_unique<Tray>(*this, tray::build_menu(tray::MenuState{!onboarding_active_.load(), has_url}));
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  spawn(tunnel_watcher());

  color_scheme::follow();
  window_ = std::make_unique<Window>(*this, gtk_app_);
  // The wizard is where a first run begins; load it rather than redirect.
  window_->load(onboarding_due_ ? "/onboarding" : "/");
  window_->present();
  return true;
}

void App::on_activate() {
  if (!activated_) {
    activated_ = true;
    std::string error;
    if (!setup(error)) {
      std::cerr << "Failed to setup app: " << error << "\n";
      app_logger()->error("Failed to setup app: {}", error);
      if (controller()) {
        // The service is starting already: it stops as at any exit.
        request_exit(1);
        return;
      }
      exit_flag_.store(true);
      exit_code_ = 1;
      g_application_quit(G_APPLICATION(gtk_app_));
    }
    return;
  }
  app_logger()->info("[Hollowmere] \u26a0\ufe0f  Another instance tried to start, focusing existing window");
  show_main_window();
}

asio::awaitable<void> App::startup_task(bool onboarding_due) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  if (onboarding_due) {
    app_logger()->info("[Hollowmere] Waiting for onboarding to complete\u2026");
    co_await gate_.wait();
    app_logger()->info("[Hollowmere] Onboarding complete, starting daemon\u2026");
    onboarding_active_.store(false);
  }
  auto controller = this->controller();
  if (!controller) {
    app_logger()->info("[Hollowmere] Daemon error: daemon controller state is missing");
    co_return;
  }
  auto started = co_await controller->start();
  if (!started) app_logger()->info("[Hollowmere] Daemon error: {}", started.error().what());
}

asio::awaitable<void> App::exit_task(int code) {
  if (auto controller = this->controller()) {
    co_await controller->stop();
  } else {
    app_logger()->warn("[Hollowmere] failed to stop daemon before exit: daemon controller state is missing");
  }
  main_thread::post([this, code] { request_exit(code); });
}

asio::awaitable<void> App::tunnel_watcher() {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const auto tunnels = daemon_->tunnels();
  if (!tunnels) co_return;
  auto changes = tunnels->subscribe_changes();
  for (;;) {
    main_thread::post([this] {
      try {
        rebuild_tray();
      } catch (const std::exception& e) {
        app_logger()->warn("[tray] failed to rebuild after tunnel change: {}", e.what());
      }
    });
    // A receiver that fell behind rebuilds from the state of now like any
    // other notice and goes on; only the end of the notices ends the watch.
    auto notice = co_await changes.recv();
    if (std::holds_alternative<common::sync::Closed>(notice)) co_return;
  }
}

asio::awaitable<void> App::remove_later(std::filesystem::path page) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, std::chrono::seconds(opener::kRedirectPageSeconds));
  boost::system::error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  std::filesystem::remove(page, ignored);
}

void App::start_runtime() {
  tasks_ = std::make_unique<common::TaskGroup>(asio::make_strand(io_), "desktop");
  struct Work {
    asio::executor_work_guard<asio::io_context::executor_type> runtime;
    asio::executor_work_guard<asio::io_context::executor_type> lane;
  };
  auto work = std::make_shared<Work>(Work{asio::make_work_guard(io_), asio::make_work_guard(lane_)});
  auto runtime_ended = std::make_shared<std::promise<void>>();
  auto lane_ended = std::make_shared<std::promise<void>>();
  thread_ends_ = {{"the runtime's thread", runtime_ended->get_future().share()},
                  {"the connections' thread", lane_ended->get_future().share()}};
  threads_.emplace_back([this, work, runtime_ended] {
    io_.run();
    runtime_ended->set_value();
  });
  threads_.emplace_back([this, work, lane_ended] {
    lane_.run();
    lane_ended->set_value();
  });
  work_ = work;
}

void App::stop_runtime() {
  const auto deadline = std::chrono::steady_clock::now() + kRuntimeStopLimit;
  std::vector<std::string> awaited;
  std::optional<common::TaskGroup> stopper;
  if (tasks_) {
    auto stopped = std::make_shared<std::promise<void>>();
    std::vector<bounded_stop::Awaited> tasks_end{
        {fmt::format("the end of {} task(s) of the program", tasks_->size()), stopped->get_future().share()}};
    stopper.emplace(asio::make_strand(io_), "desktop-stop");
    stopper->spawn([](common::TaskGroup& tasks, std::shared_ptr<std::promise<void>> done) -> asio::awaitable<void> {
      co_await tasks.stop(kTaskGrace);
      done->set_value();
    }(*tasks_, stopped));
    awaited = bounded_stop::wait_until(tasks_end, deadline);
  }
  work_.reset();
  io_.stop();
  lane_.stop();
  const auto threads_deadline = std::max(deadline, std::chrono::steady_clock::now() + kThreadEndLimit);
  for (auto& left : bounded_stop::wait_until(thread_ends_, threads_deadline)) awaited.push_back(std::move(left));
  if (!awaited.empty())
    bounded_stop::exit_anyway(awaited, std::chrono::duration_cast<std::chrono::milliseconds>(kRuntimeStopLimit),
                              exit_code_);
  for (auto& thread : threads_) thread.join();
  threads_.clear();
  thread_ends_.clear();
}

void App::watch_display() {
  display_owner.store(this);
  display_loss::on_loss([] {
    if (App* app = display_owner.load()) app->stop_without_display();
  });
}

void App::stop_without_display() {
  app_logger()->warn("[Hollowmere] the display is gone; stopping the service before exiting");
  stop_service_within(kStopWithoutDisplayLimit);
  final_exit();
  logging::flush();
}

void App::stop_service_within(std::chrono::milliseconds limit) {
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  if (auto controller = this->controller(); controller && tasks_) {
    spawn([](std::shared_ptr<DaemonController> controller,
             std::shared_ptr<std::promise<void>> stopped) -> asio::awaitable<void> {
      co_await controller->stop();
      stopped->set_value();
    }(std::move(controller), stopped));
  } else {
    stopped->set_value();
  }
  if (done.wait_for(limit) != std::future_status::ready)
    app_logger()->warn("[Hollowmere] the service did not stop in time; ending its children");
}

void App::start_as_the_instance() {
  // What GTK sets for the whole process (the locale from the environment,
  // SIGPIPE ignored) is set before the service's threads run; only opening
  // the display waits until the service is on its way.
  (void)gtk_parse_args(nullptr, nullptr);
  const auto launch_id = startup_id::take();

  // The auth file is written by the service once it holds the port: a start
  // in another desktop session, whose service cannot bind, leaves the running
  // service's tokens in place.
  daemon_ = std::make_shared<server::ServerDaemon>(server::kDefaultPort);
  onboarding_due_ = onboarding::due(onboarding::read_settings_value());
  onboarding_active_.store(onboarding_due_);

  start_runtime();
  logging::start_file_writer();
  start_service();

  if (!gtk_init_check(nullptr, nullptr)) {
    // GTK's start-up, next, ends the program with its message; the service
    // begun meanwhile is stopped first, with everything it started.
    stop_service_within(kStopWithoutDisplayLimit);
    final_exit();
    stop_runtime();
    logging::flush();
    return;
  }
  if (launch_id) startup_id::hand_to(gdk_display_get_default(), *launch_id);
}

void App::start_service() {
  std::filesystem::path resource_dir;
  try {
    resource_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  } catch (const std::exception& e) {
    start_error_ = std::string("failed to resolve resource_dir: ") + e.what();
    return;
  }
  {
    std::lock_guard lock(controller_lock_);
    controller_ = std::make_shared<DaemonController>(resource_dir / "_up_" / "web" / "dist", daemon_, nullptr,
                                                     std::vector<asio::any_io_executor>{lane_.get_executor()});
  }
  // Nothing of the service waits for the display, the tray or the window.
  spawn(startup_task(onboarding_due_));
}

void App::final_exit() {
  common::process::registry::ChildRegistry::global()->kill_all();
  common::previews::cleanup_registered_previews();
}

int App::run() {
  common::process::spawn::init_signals();
  main_thread::adopt();
  // First of all, so that a SIGTERM at any moment of a start is taken as an
  // exit request; the main loop hands it over once it runs. A closed
  // terminal (SIGHUP) ends the program as SIGTERM does: with the stop.
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signo, on_exit_signal, this);
  common::process::limits::raise_open_file_limit();
  logging::init();
  try {
    common::migration::run();
  } catch (const std::exception& e) {
    app_logger()->error("{}",
                        logging::with_fields("configuration migration failed", {logging::display("error", e.what())}));
    std::cerr << "Hollowmere configuration migration failed: " << e.what() << "\n";
    logging::flush();
    return 2;
  }

  const std::string id(kApplicationId);
  gtk_app_ = new_application(id, *this);
  GError* error = nullptr;
  // One instance per session: a second start only asks the first to show
  // its window, before it could touch the auth file or the settings.
  if (!g_application_register(G_APPLICATION(gtk_app_), nullptr, &error)) {
    std::cerr << "error while building Hollowmere: " << (error ? error->message : "unknown error") << "\n";
    g_clear_error(&error);
    g_object_unref(gtk_app_);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(gtk_app_))) {
    const int status = g_application_run(G_APPLICATION(gtk_app_), 0, nullptr);
    g_object_unref(gtk_app_);
    return status;
  }

  g_signal_connect(gtk_app_, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<App*>(self)->on_activate(); }), this);
  watch_display();
  g_application_hold(G_APPLICATION(gtk_app_));
  g_application_run(G_APPLICATION(gtk_app_), 0, nullptr);

  // The ordinary exit stops as it always does from here on.
  display_owner.store(nullptr);
  final_exit();
  stop_runtime();
  // What the tasks handed over last runs while the window still exists.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  tray_.reset();
  window_.reset();
  g_object_unref(gtk_app_);
  logging::flush();
  return exit_code_;
}

int run_program(ShellOptions options) {
  App app(std::move(options));
  return app.run();
}

}  // namespace hollowmere_desktop
