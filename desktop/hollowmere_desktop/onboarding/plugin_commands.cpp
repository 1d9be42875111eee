/*
 * Turns the window's command calls into calls on the onboarding, plug-in and search code, and
 * their outcomes into an Answer. plugin_command looks a body up by name; a body reads its
 * arguments, awaits the worker function and converts the result to JSON. Bodies that take a
 * request keep an exception and turn it into an error answer with its outermost message. Blocking
 * work goes through common::blocking::run. finish_onboarding stands apart from that table and
 * closes the whole phase, using the callbacks and flags in its context.
 */
#include "hollowmere_desktop/onboarding/plugin_commands.hpp"

#include "common/agent.hpp"
#include "common/blocking.hpp"
#include "common/config/store.hpp"
#include "common/error.hpp"
#include "common/plugins/channel.hpp"
#include "common/record.hpp"
#include "common/resources/plugins.hpp"
#include "hollowmere_desktop/dadudari/plan.hpp"
#include "hollowmere_desktop/dadudari/report.hpp"
#include "hollowmere_desktop/onboarding/plugin_install.hpp"
#include "hollowmere_desktop/onboarding/plugin_manager.hpp"
#include "hollowmere_desktop/onboarding/search_settings.hpp"
#include "hollowmere_desktop/onboarding/update_checks.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <variant>

namespace hollowmere_desktop::onboarding {

namespace asio = boost::asio;
using commands::Answer;
using common::Json;

namespace {

// A request record's members by name, or in order when it is given as an
// array. Throws the shell's invalid-argument text.
class Record {
 public:
  // The record's shape is settled here: an array must have exactly as many elements as there are
  // members, while missing names in an object are only noticed when member() asks for them.
  Record(std::string_view command, std::string_view record, const Json& args, std::vector<std::string_view> members)
      : command_(command), record_(record), members_(std::move(members)) {
    auto it = args.find("request");
    value_ = it == args.end() ? Json(nullptr) : *it;
    // With two members, `["chat"]` fails as "invalid length 1, expected struct
    // PluginAuthStartRequest with 2 elements".
    if (value_.is_array() && value_.size() != members_.size())
      fail(fmt::format("invalid length {}, expected struct {} with {} element{}", value_.size(), record_,
                       members_.size(), members_.size() == 1 ? "" : "s"));
  }

  // For an array the name's place in members_ gives the index: with {"pluginId", "params"},
  // "params" is element 1. The reference points into this Record and must not outlive it.
  const Json& member(std::string_view name) const {
    if (value_.is_array()) {
      for (std::size_t i = 0; i < members_.size(); ++i)
        if (members_[i] == name) return value_[i];
    }
    auto it = value_.find(std::string(name));
    if (it == value_.end()) fail(fmt::format("missing field `{}`", name));
    return *it;
  }

  // Returns a copy, which is why callers may use it on a temporary Record.
  std::string text(std::string_view name) const {
    const Json& value = member(name);
    if (!value.is_string()) fail(fmt::format("invalid type: {}, expected a string", value.type_name()));
    return value.get<std::string>();
  }

 private:
  [[noreturn]] void fail(const std::string& complaint) const {
    throw common::Error(fmt::format("invalid args `request` for command `{}`: {}", command_, complaint));
  }
  // Views, not copies: the command, record and member names passed in must outlive the Record, as
  // string literals do.
  std::string_view command_;
  std::string_view record_;
  std::vector<std::string_view> members_;
  Json value_;
};

// Causes nested under the outermost message do not reach the window.
Answer failed(const std::exception_ptr& failure) { return Answer::error(outermost_message(failure)); }

asio::awaitable<Answer> install_plugin(OnboardingSessions&, Json args) {
  std::exception_ptr failure;
  try {
    const std::string id = Record("install_plugin", "InstallPluginRequest", args, {"pluginId"}).text("pluginId");
    auto install = plugin_install::run_install_inner(id);
    auto response = co_await std::move(install);
    co_return Answer::result(response.to_json());
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failed(failure);
}

asio::awaitable<Answer> check_plugin_status(OnboardingSessions&, Json args) {
  const std::string id = args["pluginId"].get<std::string>();
  // The id is captured by value, so the check does not depend on this coroutine's locals. The
  // answer is one of the status words, and an unknown plug-in is a word too, not an error.
  auto check = [id] { return plugin_install::check_plugin_status_sync(id); };
  std::string word = co_await common::blocking::run(check);
  co_return Answer::result(word);
}

// The body for the window. The function of the same name in the enclosing namespace, called below
// with its qualified name, holds the sign-in logic; this one only unpacks the request and wraps
// the outcome.
asio::awaitable<Answer> plugin_auth_start(OnboardingSessions& state, Json args) {
  std::exception_ptr failure;
  try {
    Record record("plugin_auth_start", "PluginAuthStartRequest", args, {"pluginId", "params"});
    std::string id = record.text("pluginId");
    Json params = record.member("params");
    auto start = onboarding::plugin_auth_start(state, std::move(id), std::move(params));
    Json result = co_await std::move(start);
    co_return Answer::result(std::move(result));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failed(failure);
}

asio::awaitable<Answer> plugin_auth_wait(OnboardingSessions& state, Json args) {
  std::exception_ptr failure;
  try {
    Record record("plugin_auth_wait", "PluginAuthWaitRequest", args, {"pluginId", "params"});
    std::string id = record.text("pluginId");
    // Passed on as it came, without looking inside; only its presence is checked, by member().
    Json params = record.member("params");
    auto wait = onboarding::plugin_auth_wait(state, std::move(id), std::move(params));
    Json result = co_await std::move(wait);
    co_return Answer::result(std::move(result));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failed(failure);
}

asio::awaitable<Answer> plugin_auth_cancel(OnboardingSessions& state, Json args) {
  std::exception_ptr failure;
  try {
    std::string id = Record("plugin_auth_cancel", "PluginAuthCancelRequest", args, {"pluginId"}).text("pluginId");
    auto cancel = onboarding::plugin_auth_cancel(state, std::move(id));
    co_await std::move(cancel);
    // Also the answer when no sign-in was open, so cancelling twice is not an error.
    co_return Answer::result(nullptr);
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failed(failure);
}

asio::awaitable<Answer> list_channel_plugins(OnboardingSessions&, Json) {
  auto list = [] {
    Json out = Json::array();
    for (const auto& summary : common::plugins::channel::list_summaries()) out.push_back(summary.to_json());
    return out;
  };
  Json rows = co_await common::blocking::run(list);
  co_return Answer::result(std::move(rows));
}

// ---- managed plug-ins, update checks, the agent scan, the search test ----

struct ManagedPluginInstallRequest {
  // One of "im", "acp" or "search"; read_record refuses other words.
  std::string category;
  std::string id;
};

// The category is checked while its own field is read, so the complaint is raised on that value:
// "mail" gives "unknown variant `mail`, expected one of `im`, `acp`, `search`".
void read_record(const common::record::Value& v, ManagedPluginInstallRequest& out) {
  common::record::Fields("ManagedPluginInstallRequest")
      .req_with("category",
                [&out](const common::record::Value& value) {
                  common::record::read(value, out.category);
                  if (out.category != "im" && out.category != "acp" && out.category != "search")
                    value.fail("unknown variant `" + out.category + "`, expected one of `im`, `acp`, `search`");
                })
      .req("id", out.id)
      .read(v);
}

struct PluginUpdateCheckRequest {
  std::vector<std::string> plugin_ids;
};

void read_record(const common::record::Value& v, PluginUpdateCheckRequest& out) {
  common::record::Fields("PluginUpdateCheckRequest").req("pluginIds", out.plugin_ids).read(v);
}

struct AgentUpdateCheckRequest {
  std::vector<std::string> agent_ids;
  // Kept as raw JSON here and decoded in check_agent_updates, where a bad value gets the shell's
  // wording.
  Json choices;
};

void read_record(const common::record::Value& v, AgentUpdateCheckRequest& out) {
  common::record::Fields("AgentUpdateCheckRequest").req("agentIds", out.agent_ids).req("choices", out.choices).read(v);
}

// `value`, the argument `key` of `command`, read as T, with the shell's wording on failure.
template <class T, class Read>
T read_argument(std::string_view command, std::string_view key, const Json& value, Read read) {
  // Only the reading is inside the try, so failures of the command's real work do not get the
  // "invalid args" wording.
  try {
    return read(value);
  } catch (const std::exception& e) {
    throw common::Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, e.what()));
  }
}

// Reads the call's "request" argument as T. When it is absent, null is read in its place, so the
// complaint comes from T's own reader and still carries the command's name.
template <class T>
T read_request(std::string_view command, const Json& args) {
  auto it = args.find("request");
  return read_argument<T>(command, "request", it == args.end() ? Json(nullptr) : *it,
                          [](const Json& value) { return common::record::from_value<T>(value); });
}

Json rows_json(const std::vector<plugin_manager::ManagedPluginSummary>& rows) {
  Json out = Json::array();
  for (const auto& row : rows) out.push_back(row.to_json());
  return out;
}

asio::awaitable<Answer> list_managed_plugins(OnboardingSessions&, Json) {
  auto building = plugin_manager::build_managed_plugins(false);
  auto rows = co_await std::move(building);
  co_return Answer::result(rows_json(rows));
}

// Differs from list_managed_plugins only in the flag given to the builder.
asio::awaitable<Answer> refresh_managed_plugins(OnboardingSessions&, Json) {
  auto building = plugin_manager::build_managed_plugins(true);
  auto rows = co_await std::move(building);
  co_return Answer::result(rows_json(rows));
}

asio::awaitable<Answer> install_managed_plugin(OnboardingSessions&, Json args) {
  std::exception_ptr failure;
  try {
    auto request = read_request<ManagedPluginInstallRequest>("install_managed_plugin", args);
    auto install = plugin_manager::install_managed_plugin(std::move(request.category), std::move(request.id));
    plugin_manager::ManagedPluginSummary row = co_await std::move(install);
    co_return Answer::result(row.to_json());
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failed(failure);
}

asio::awaitable<Answer> check_plugin_updates(OnboardingSessions&, Json args) {
  std::exception_ptr failure;
  try {
    auto request = read_request<PluginUpdateCheckRequest>("check_plugin_updates", args);
    auto checks = onboarding::check_plugin_updates(std::move(request.plugin_ids));
    auto rows = co_await std::move(checks);
    co_return Answer::result(dadudari::reports_json(rows));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failed(failure);
}

asio::awaitable<Answer> check_agent_updates(OnboardingSessions&, Json args) {
  std::exception_ptr failure;
  try {
    auto request = read_request<AgentUpdateCheckRequest>("check_agent_updates", args);
    // The choices sit inside the request, so a failure names `request` as the bad argument, not
    // `choices`.
    auto choices = read_argument<dadudari::DadudariChoices>(
        "check_agent_updates", "request", request.choices,
        [](const Json& value) { return dadudari::DadudariChoices::from_command(value); });
    auto checks = onboarding::check_agent_updates(std::move(request.agent_ids), std::move(choices));
    auto rows = co_await std::move(checks);
    co_return Answer::result(dadudari::reports_json(rows));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failed(failure);
}

asio::awaitable<Answer> scan_agent_install_status(OnboardingSessions&, Json args) {
  std::exception_ptr failure;
  try {
    // Here the choices are an argument of their own, beside no request record, and the error names
    // `choices`.
    auto choices = read_argument<dadudari::DadudariChoices>(
        "scan_agent_install_status", "choices", args["choices"],
        [](const Json& value) { return dadudari::DadudariChoices::from_command(value); });
    auto scan = onboarding::scan_agent_install_status(std::move(choices));
    auto rows = co_await std::move(scan);
    co_return Answer::result(dadudari::reports_json(rows));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failed(failure);
}

asio::awaitable<Answer> test_web_search(OnboardingSessions&, Json args) {
  std::exception_ptr failure;
  try {
    auto request = read_argument<search_settings::TestWebSearchRequest>(
        "test_web_search", "request", args["request"],
        [](const Json& value) { return search_settings::TestWebSearchRequest::from_json(value); });
    auto search = search_settings::test_web_search(std::move(request));
    common::search::WebSearchResponse response = co_await std::move(search);
    co_return Answer::result(common::search::to_json(response));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failed(failure);
}

// The failures keep their causes here: one line per failed removal.
asio::awaitable<Answer> uninstall_agent_integrations(OnboardingSessions&, Json args) {
  const bool remove_mcp = args["removeMcp"].get<bool>();
  const bool remove_skills = args["removeSkills"].get<bool>();
  // With neither part chosen there is nothing to remove, and the call succeeds without going to
  // the blocking pool.
  if (!remove_mcp && !remove_skills) co_return Answer::result(nullptr);
  // Gives back nothing on success and the error text on failure, so the outcome is an ordinary
  // value by the time the coroutine resumes.
  auto removal = [remove_mcp, remove_skills]() -> std::optional<std::string> {
    try {
      common::agent::uninstall_legacy_integrations(remove_mcp, remove_skills);
      return std::nullopt;
    } catch (const std::exception& e) {
      // The full what() text, unlike failed(), which would cut it down to the outermost message.
      return std::string(e.what());
    }
  };
  auto failed_lines = co_await common::blocking::run(removal);
  if (failed_lines) co_return Answer::error(*failed_lines);
  co_return Answer::result(nullptr);
}

}  // namespace

// Rethrows the exception to learn its type, so the pointer must not be null. Handlers are tried in
// order: a common::Error gives its own message() before the general what() is considered, and
// something that is no std::exception becomes "unknown error".
std::string outermost_message(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const common::Error& e) {
    return e.message();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

PluginCommandBody plugin_command(std::string_view name) {
  // Built once, on the first call; the keys view string literals and stay valid. Some names, such
  // as plugin_auth_start, also belong to a function in the enclosing namespace, and the map's
  // value type picks the overload with a body's signature.
  static const std::map<std::string_view, PluginCommandBody> bodies{
      {"install_plugin", install_plugin},
      {"check_plugin_status", check_plugin_status},
      {"plugin_auth_start", plugin_auth_start},
      {"plugin_auth_wait", plugin_auth_wait},
      {"plugin_auth_cancel", plugin_auth_cancel},
      {"list_channel_plugins", list_channel_plugins},
      {"list_managed_plugins", list_managed_plugins},
      {"refresh_managed_plugins", refresh_managed_plugins},
      {"install_managed_plugin", install_managed_plugin},
      {"check_plugin_updates", check_plugin_updates},
      {"check_agent_updates", check_agent_updates},
      {"scan_agent_install_status", scan_agent_install_status},
      {"test_web_search", test_web_search},
      {"uninstall_agent_integrations", uninstall_agent_integrations},
  };
  auto it = bodies.find(name);
  return it == bodies.end() ? nullptr : it->second;
}

Json list_plugin_registry() {
  Json out = Json::array();
  for (const auto& plugin : *common::resources::kPlugins) {
    if (plugin.kind != "channel") continue;
    Json row = Json::object();
    row["id"] = plugin.id;
    row["kind"] = plugin.kind;
    // The folder name under which the plug-in is installed; an entry without a slug uses its id,
    // as install_dir_name does in the installer.
    row["slug"] = plugin.slug ? *plugin.slug : plugin.id;
    row["name"] = plugin.name;
    row["description"] = plugin.description;
    // Empty for a plug-in shipped with the program.
    row["github"] = plugin.github;
    row["available"] = common::resources::plugin_available(plugin);
    out.push_back(std::move(row));
  }
  return out;
}

// The context is taken by value, so its callbacks live in this coroutine until it ends; the
// sessions, flag and gate it refers to must outlive the call. The steps run in a fixed order, and
// a failed settings write ends the call before the flag, the event and the restart.
asio::awaitable<Answer> finish_onboarding(FinishContext context) {
  // All sign-ins leave the map in one step, so none of them can be found by a wait or cancel while
  // they are stopped one after another.
  auto drain = context.sessions.drain();
  auto open = co_await std::move(drain);
  for (auto& session : open) {
    auto stop = stop_plugin_auth(std::move(session));
    co_await std::move(stop);
  }
  // Sets just the one member in the settings document. A failure comes back as text and is
  // reported in full, though the sign-ins have already ended by then.
  auto mark = []() -> std::optional<std::string> {
    try {
      common::config::update_settings_json([](Json& document) { document["onboarded"] = true; });
      return std::nullopt;
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  };
  auto failed_update = co_await common::blocking::run(mark);
  if (failed_update) co_return Answer::error(*failed_update);
  // The flag drops before the event goes out, so the tray's rebuild on the
  // event already shows the launch items enabled.
  const bool was_active = context.active ? context.active->exchange(false) : false;
  if (context.emit) context.emit("onboarding-complete", nullptr);
  // Without a registered flag there is neither a waiting start-up nor a restart to do, and the
  // event alone completes the call.
  if (!context.active) co_return Answer::result(nullptr);
  // exchange() gives the old value to one caller only. The first finish sees true and signals the
  // gate; a second sees false and goes on to the restart below.
  if (was_active) {
    if (context.gate) context.gate->signal();
    co_return Answer::result(nullptr);
  }
  // Reached only when the flag was registered but already down; a restart callback is then
  // required.
  if (!context.restart) co_return Answer::error("daemon controller state is missing");
  auto restart = context.restart();
  Answer restarted = co_await std::move(restart);
  co_return restarted;
}

}  // namespace hollowmere_desktop::onboarding
