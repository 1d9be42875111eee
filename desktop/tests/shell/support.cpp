#include "shell/support.hpp"

#include "support/process.hpp"
#include "support/wait.hpp"

#include <gio/gio.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace hm_desktop_test {
namespace {

constexpr const char* kBusName = "dev.hollowmere.Desktop";
constexpr const char* kMenuPath = "/MenuBar";

std::filesystem::path binary_dir() {
  const char* dir = std::getenv("HM_TEST_BINARY_DIR");
  if (!dir) throw std::runtime_error("HM_TEST_BINARY_DIR is not set");
  return dir;
}

GDBusConnection* bus() {
  static GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return connection;
}

void walk(GVariant* item, int depth, std::vector<MenuEntry>& out) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(item, "(i@a{sv}@av)", &id, &props, &children);
  if (depth > 0) {
    MenuEntry entry;
    entry.id = id;
    entry.depth = depth;
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
    const char* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type)) entry.separator = std::string(type) == "separator";
    out.push_back(entry);
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while ((child = g_variant_iter_next_value(&iter))) {
    GVariant* inner = g_variant_get_variant(child);
    walk(inner, depth + 1, out);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

}  // namespace

Session::Session() {
  const auto set = [this](const char* name, const std::filesystem::path& value) {
    env_.push_back(std::make_unique<hm_test::ScopedEnv>(name, value.c_str()));
  };
  const auto home = root() / "home";
  const auto runtime = root() / "run";
  std::filesystem::create_directories(home / ".local/share/applications");
  std::filesystem::create_directories(home / ".config");
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  set("HOME", home);
  set("HOLLOWMERE_DATA_DIR", data());
  set("XDG_RUNTIME_DIR", runtime);
  set("XDG_DATA_HOME", home / ".local/share");
  set("XDG_CONFIG_HOME", home / ".config");
  env_.push_back(std::make_unique<hm_test::ScopedEnv>("WEBKIT_DISABLE_COMPOSITING_MODE", "1"));

  // The stand-in browser copies a page it is given as a file (GIO hands a
  // file address over as its path), since the program deletes its
  // forwarding pages after a while.
  const auto browser = root() / "browser.sh";
  const std::string page = (root() / "page.html").string();
  hm_test::write_file(browser,
                      "#!/bin/sh\ncase $1 in file://*) f=${1#file://} ;; /*) f=$1 ;; *) f= ;; esac\n"
                      "if [ -n \"$f\" ]; then cat \"$f\" > '" +
                          page + ".tmp' && mv '" + page + ".tmp' '" + page + "'; fi\nprintf '%s\\n' \"$1\" >> '" +
                          opened_file().string() + "'\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  hm_test::write_file(home / ".local/share/applications/hm-test-browser.desktop",
                      "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.string() +
                          " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
  hm_test::write_file(home / ".config/mimeapps.list",
                      "[Default Applications]\nx-scheme-handler/http=hm-test-browser.desktop\n"
                      "x-scheme-handler/https=hm-test-browser.desktop\n");
}

std::vector<std::string> Session::opened() const {
  std::vector<std::string> out;
  std::ifstream in(opened_file());
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

Program::Program(const std::filesystem::path& executable, const std::filesystem::path& log) : log_(log) {
  hm_test::write_file(log, "");
  pid_ = fork();
  if (pid_ == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    ::close(fd);
    execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
    // Why it did not start goes to the log, which is all a failure shows;
    // only async-signal-safe calls here, as the test has threads.
    char line[64] = "exec failed: errno ";
    std::size_t at = std::strlen(line);
    char digits[12];
    std::size_t n = 0;
    for (int value = errno; n == 0 || value > 0; value /= 10) digits[n++] = static_cast<char>('0' + value % 10);
    while (n > 0) line[at++] = digits[--n];
    line[at++] = '\n';
    (void)!::write(2, line, at);
    _exit(127);
  }
}

Program::~Program() {
  if (pid_ > 0 && wait_exit(std::chrono::seconds(0)) == -1 && hm_test::alive(pid_)) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string Program::log() const { return hm_test::read_file(log_); }

int Program::count(const std::string& text) const {
  const std::string all = log();
  int n = 0;
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
  return n;
}

bool Program::wait_for(const std::string& text, std::chrono::seconds limit) const {
  return hm_test::eventually([&] { return count(text) > 0; }, limit, std::chrono::milliseconds(50));
}

void Program::signal(int signo) const { ::kill(pid_, signo); }

int Program::wait_exit(std::chrono::seconds limit) {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t got = 0;
  hm_test::eventually(
      [&] {
        got = waitpid(pid_, &status, WNOHANG);
        return got != 0;
      },
      limit, std::chrono::milliseconds(20));
  if (got != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<pid_t> Program::children() const {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid_) out.push_back(std::stoi(name));
  }
  return out;
}

std::filesystem::path program_path(const std::string& name) { return binary_dir() / name; }

namespace {
std::string driver() { return (binary_dir() / "drivers" / "hm_desktop_x11_driver").string(); }
}  // namespace

long count_pixels(int r, int g, int b) {
  const auto result = hm_test::run({driver(), "count", std::to_string(r), std::to_string(g), std::to_string(b)});
  return result.exit_code == 0 ? std::stol(result.out) : -1;
}

bool screenshot(const std::filesystem::path& png) {
  return hm_test::run({driver(), "shot", png.string()}).exit_code == 0;
}

void click_at(int x, int y) { hm_test::run({driver(), "click", std::to_string(x), std::to_string(y)}); }

bool close_window(const std::string& title) { return hm_test::run({driver(), "close", title}).exit_code == 0; }

std::vector<MenuEntry> TrayMenu::layout() {
  std::vector<MenuEntry> out;
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus(), kBusName, kMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                  G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    g_clear_error(&error);
    return out;
  }
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  walk(root, 0, out);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

std::optional<MenuEntry> TrayMenu::find(const std::string& label) {
  for (const auto& entry : layout())
    if (entry.label == label) return entry;
  return std::nullopt;
}

void TrayMenu::click(int id) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus(), kBusName, kMenuPath, "com.canonical.dbusmenu", "Event",
                                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply) g_variant_unref(reply);
  g_clear_error(&error);
}

std::string page_with_script(const std::string& script) {
  return R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const bridge = window.__HOLLOWMERE__;
const call = async (cmd, args) => {
  try { return { ok: true, value: await bridge.invoke(cmd, args) }; }
  catch (e) { return { ok: false, value: typeof e === 'string' ? e : String(e && e.message || e) }; }
};
)HTML" + script +
         "\n</script></body></html>";
}

DevPage::DevPage(std::string html)
    : html_(std::move(html)),
      go_given_(go_.get_future().share()),
      reported_(report_.get_future()),
      server_("127.0.0.1", kDevPort) {
  using Page = hm_test::HttpServer;
  server_.handle("/", [this](const Page::Request&, Page::Connection& c) { c.respond(200, html_, "text/html"); });
  server_.handle("/go", [given = go_given_](const Page::Request&, Page::Connection& c) {
    given.wait();
    c.respond(200, "go", "text/plain");
  });
  server_.handle("/report", [this](const Page::Request& request, Page::Connection& c) {
    report_.set_value(request.body);
    c.respond(200, "ok", "text/plain");
  });
}

std::optional<common::Json> DevPage::report(std::chrono::seconds limit) {
  if (reported_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return common::Json::parse(reported_.get());
}

}  // namespace hm_desktop_test
