#pragma once

// The window's named commands: the table of every name the front end may
// call with its arguments and where its body runs, the reading of a call's
// arguments, and the dispatch of one call to its body.

#include "common/config/store.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hollowmere_desktop {
class App;
}

namespace hollowmere_desktop::commands {

enum class Runs { Loop, Task };
enum class ArgKind { Text, Bool, List, Json, Record };

struct ArgSpec {
  std::string_view key;  // camelCase, as the front end sends it
  ArgKind kind;
  bool optional = false;
};

// Shared state a body is handed; a missing one rejects the call.
enum class Injected { None, Controller, RunState, OnboardingSessions };

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  Runs runs;
  Injected injected = Injected::None;
};

// All 72, in the program's order.
std::span<const CommandSpec> table();
// Exact, case-sensitive.
const CommandSpec* find(std::string_view name);

// The arguments the command's table entry names, checked: "command <name> missing required key
// <key>" for a required key that is absent or null, "invalid args `<key>` for
// command `<name>`: ..." for a value of the wrong type. Optional keys that are
// absent or null are left out of the answer.
common::Result<common::Json> read_arguments(const CommandSpec& spec, const common::Json& args);

// One answer per call: the result, or the error's text.
struct Answer {
  bool ok = true;
  common::Json value;  // the result, or the error text as a JSON string
  static Answer result(common::Json v) { return {true, std::move(v)}; }
  static Answer error(std::string text) { return {false, common::Json(std::move(text))}; }
};
using ReplyFn = std::function<void(Answer)>;

// The settings document with `patch` (a JSON Patch) applied, written on the
// blocking pool; a refused patch or a failed write keeps the store's text.
boost::asio::awaitable<common::Result<common::config::SettingsSnapshot>> patch_settings(common::Json patch);

// Runs the call. False (and no reply) for a name that is not in the table.
// The reply is given on the main loop, exactly once. Main loop only.
bool dispatch(App& app, std::string_view name, const common::Json& args, ReplyFn reply);

}  // namespace hollowmere_desktop::commands
