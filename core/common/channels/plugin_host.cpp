#include "common/channels/plugin_host.hpp"

#include "common/channels/overload.hpp"
#include "common/check.hpp"
#include "common/logging.hpp"
#include "common/logging_hot.hpp"
#include "common/owner_strand.hpp"
#include "common/sync_reply.hpp"

#include <spdlog/logger.h>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <vector>

namespace common::channels::plugin_host {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kPluginHostTarget = "common::channels::plugin_host";

bool same_object(const std::weak_ptr<const void>& a, const std::weak_ptr<const void>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

std::string event_line(std::string_view key, std::string_view event, const types::RouteKey& route,
                       std::optional<logging::Field> detail = std::nullopt) {
  auto kind = logging::display("kind", "channel_plugin");
  auto label = logging::display("label", std::string(key));
  auto name = logging::display("event", std::string(event));
  auto where = logging::display("route", route.display_key());
  if (!detail) return logging::with_fields("channel plugin event", {kind, label, name, where});
  return logging::with_fields("channel plugin event", {kind, label, name, where, *detail});
}

class HostOwner {
 public:
  void handle(HostCommand command) {
    std::visit(
        Overload{
            [&](commands::RegisterRuntime& c) {
              end_refused_run(c.key);
              runtimes_.insert_or_assign(c.key, std::move(c.runtime));
            },
            [&](commands::RemoveStdioRuntimeIfCurrent& c) {
              if (!current_stdio(c.key, c.runtime)) return;
              end_refused_run(c.key);
              runtimes_.erase(c.key);
            },
            [&](commands::OutputBarrier& c) {
              if (current_stdio(c.key, c.runtime)) {
                c.runtime->enqueue_barrier(std::move(c.reply));
              } else {
                c.reply.send(failure(Error("ACP plugin runtime changed before the output barrier")));
              }
            },
            [&](commands::SendOutput& c) { send_output(std::move(c.output)); },
            [&](commands::RegisterPendingPermission& c) {
              pending_.insert_or_assign(c.request_id, std::move(c.pending));
            },
            [&](commands::RemovePendingPermission& c) { pending_.erase(c.request_id); },
            [&](commands::CancelChannelPermissions& c) { cancel_channel_permissions(c.key, c.delivered_through); },
            [&](commands::RespondPermission& c) {
              c.reply.send(respond_permission(c.channel_key, c.request_id, std::move(c.response)));
            },
            [&](commands::Shutdown& c) {
              while (!refused_.empty()) end_refused_run(refused_.begin()->first);
              runtimes_.clear();
              pending_.clear();
              c.reply.send(std::monostate{});
            },
        },
        command);
  }

 private:
  bool current_stdio(const std::string& key, const std::shared_ptr<StdioPluginRuntime>& runtime) const {
    auto found = runtimes_.find(key);
    if (found == runtimes_.end()) return false;
    const auto* stdio = found->second.stdio();
    return stdio && *stdio == runtime;
  }

  void send_output(ChannelOutput output) {
    // Kept beside the output, which goes to the runtime before a failure is
    // known.
    const types::RouteKey route = types::route_of(output);
    const std::string& key = route.channel_instance_id;
    std::optional<std::string> request_id;
    if (const auto* request = std::get_if<types::output::PermissionRequest>(&output)) request_id = request->request_id;
    spdlog::logger* log = &logging::hot<kPluginHostTarget>();
    if (log->should_log(spdlog::level::trace)) log->trace(event_line(key, "send_output_live", route));

    auto found = runtimes_.find(key);
    if (found == runtimes_.end()) {
      if (request_id) cancel_permission_surface(*request_id, key);
      std::vector<std::string> known;
      for (const auto& [k, runtime] : runtimes_) known.push_back(k);
      std::sort(known.begin(), known.end());
      std::string list;
      for (const auto& k : known) list += (list.empty() ? "" : ",") + k;
      log->warn(event_line(key, "no_runtime_for_route", route, logging::display("known", "[" + list + "]")));
      return;
    }
    auto delivered = found->second.send_output_now(std::move(output));
    if (!delivered) {
      if (request_id) cancel_permission_surface(*request_id, key);
      auto [run, first] = refused_.try_emplace(key);
      if (first) {
        log->warn(event_line(key, "send_output_failed", route, logging::display("error", delivered.error().what())));
      } else {
        ++run->second.more;
        if (log->should_log(spdlog::level::trace)) {
          log->trace(event_line(key, "send_output_failed", route, logging::display("error", delivered.error().what())));
        }
      }
      run->second.route = route;
      return;
    }
    end_refused_run(key);
    if (request_id) {
      if (auto pending = pending_.find(*request_id); pending != pending_.end()) {
        pending->second.delivered_through = found->second.identity();
      }
    }
  }

  void end_refused_run(const std::string& key) {
    auto found = refused_.find(key);
    if (found == refused_.end()) return;
    if (found->second.more > 0) {
      logging::hot<kPluginHostTarget>().warn(event_line(key, "send_output_failed_more", found->second.route,
                                                        logging::display("count", std::to_string(found->second.more))));
    }
    refused_.erase(found);
  }

  void cancel_permission_surface(const std::string& request_id, const std::string& key) {
    auto found = pending_.find(request_id);
    if (found == pending_.end()) return;
    found->second.surfaces.erase(key);
    if (found->second.surfaces.empty()) pending_.erase(found);
  }

  void cancel_channel_permissions(const std::string& key, const std::shared_ptr<StdioPluginRuntime>& runtime) {
    const std::weak_ptr<const void> through = std::shared_ptr<const void>(runtime);
    for (auto it = pending_.begin(); it != pending_.end();) {
      auto& entry = it->second;
      if (!runtime || same_object(entry.delivered_through, through)) entry.surfaces.erase(key);
      it = entry.surfaces.empty() ? pending_.erase(it) : std::next(it);
    }
  }

  Result<void> respond_permission(const std::string& channel_key, const std::string& request_id, Json response) {
    auto found = pending_.find(request_id);
    if (found == pending_.end()) return failure(Error("permission request is no longer pending"));
    if (!found->second.surfaces.contains(channel_key)) {
      return failure(Error("permission request belongs to a different channel"));
    }
    auto responder = std::move(found->second.responder);
    pending_.erase(found);
    if (!responder.send(std::move(response))) return failure(Error("permission requester is no longer listening"));
    return Result<void>::success();
  }

  std::map<std::string, PluginRuntime> runtimes_;
  std::unordered_map<std::string, PendingPermission> pending_;
  // A runtime whose queue has closed refuses every output queued behind it (a
  // service stopping mid-stream has thousands): the first refusal is a
  // warning, the rest are counted and told in one line when the run ends.
  struct RefusedRun {
    std::size_t more = 0;
    types::RouteKey route;
  };
  std::unordered_map<std::string, RefusedRun> refused_;
};

asio::awaitable<void> run_host_owner(sync::Receiver<HostCommand> commands) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  const auto executor = co_await asio::this_coro::executor;
  HostOwner owner;
  for (;;) {
    std::optional<HostCommand> command = commands.try_recv();
    if (!command) {
      if (commands.finished()) co_return;
      co_await commands.ready();
      continue;
    }
    HM_CHECK(on_own_strand(executor), "the plugin host runs on its own strand");
    owner.handle(std::move(*command));
  }
}

const Error& host_gone() {
  static const Error error("plugin host is shut down");
  return error;
}

}  // namespace

PluginHost PluginHost::create(TaskGroup& tasks, sync::Sender<ChannelInput> input) {
  auto [tx, rx] = sync::channel<HostCommand>();
  tasks.spawn(asio::make_strand(tasks.executor()), run_host_owner(std::move(rx)));
  return PluginHost(std::move(tx), std::move(input));
}

void PluginHost::register_websocket_plugin(std::string key, transport_websocket::OutputSink output_sink) const {
  auto runtime = std::make_shared<transport_websocket::WebSocketPluginRuntime>(key, std::move(output_sink));
  commands_.send(commands::RegisterRuntime{std::move(key), PluginRuntime{std::move(runtime)}});
}

void PluginHost::replace_stdio_runtime(std::string key, std::shared_ptr<StdioPluginRuntime> runtime) const {
  commands_.send(commands::RegisterRuntime{std::move(key), PluginRuntime{std::move(runtime)}});
}

void PluginHost::remove_stdio_runtime_if_current(std::string key, std::shared_ptr<StdioPluginRuntime> runtime) const {
  commands_.send(commands::RemoveStdioRuntimeIfCurrent{std::move(key), std::move(runtime)});
}

// Deferred: a producer sends a burst from one handler (an agent's pipe read
// gives many lines at once), and the owner then takes it whole on this
// thread once that handler returns, instead of another thread being woken
// for each output.
void PluginHost::send_output(ChannelOutput output) const {
  commands_.send_deferred(commands::SendOutput{std::move(output)});
}

void PluginHost::remove_pending_permission(std::string request_id) const {
  commands_.send(commands::RemovePendingPermission{std::move(request_id)});
}

void PluginHost::cancel_channel_permissions(std::string key) const {
  commands_.send(commands::CancelChannelPermissions{std::move(key), nullptr});
}

void PluginHost::cancel_channel_permissions_delivered_through(std::string key,
                                                              std::shared_ptr<StdioPluginRuntime> runtime) const {
  commands_.send(commands::CancelChannelPermissions{std::move(key), std::move(runtime)});
}

void PluginHost::register_pending_permission(std::string request_id, PendingPermission pending) const {
  commands_.send(commands::RegisterPendingPermission{std::move(request_id), std::move(pending)});
}

asio::awaitable<void> PluginHost::shutdown_all() const {
  auto [tx, rx] = sync::reply<std::monostate>();
  if (!commands_.send(commands::Shutdown{std::move(tx)})) co_return;
  co_await sync::reply_if_sent(rx);
}

asio::awaitable<Result<void>> PluginHost::respond_permission(std::string channel_key, std::string request_id,
                                                             Json response) const {
  auto [tx, rx] = sync::reply<Result<void>>();
  if (!commands_.send(commands::RespondPermission{std::move(channel_key), std::move(request_id), std::move(response),
                                                  std::move(tx)})) {
    co_return failure(host_gone());
  }
  std::optional<Result<void>> got = co_await sync::reply_if_sent(rx);
  if (got) co_return std::move(*got);
  co_return failure(host_gone());
}

asio::awaitable<Result<void>> PluginHost::wait_for_stdio_output(std::string key,
                                                                std::shared_ptr<StdioPluginRuntime> runtime) const {
  auto [tx, rx] = sync::reply<Result<void>>();
  if (!commands_.send(commands::OutputBarrier{std::move(key), std::move(runtime), std::move(tx)})) {
    co_return failure(host_gone());
  }
  std::optional<Result<void>> got = co_await sync::reply_if_sent(rx);
  if (got) co_return std::move(*got);
  co_return failure(Error("ACP plugin output barrier was dropped"));
}

PendingPermissionRegistration PendingPermissionRegistration::register_request(const PluginHost& host,
                                                                              std::string request_id,
                                                                              std::string channel_key,
                                                                              sync::ReplySender<Json> responder) {
  PendingPermission pending{{std::move(channel_key)}, std::move(responder), {}};
  host.register_pending_permission(request_id, std::move(pending));
  return PendingPermissionRegistration(std::move(request_id), host);
}

PendingPermissionRegistration::PendingPermissionRegistration(PendingPermissionRegistration&& other) noexcept
    : request_id_(std::move(other.request_id_)), host_(std::exchange(other.host_, std::nullopt)) {}

PendingPermissionRegistration::~PendingPermissionRegistration() {
  if (host_) host_->remove_pending_permission(request_id_);
}

BridgeCleanup::~BridgeCleanup() {
  host_.remove_stdio_runtime_if_current(key_, runtime_);
  host_.cancel_channel_permissions_delivered_through(key_, runtime_);
}

}  // namespace common::channels::plugin_host
