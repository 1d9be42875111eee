#include "common/workspace/runtime_registry.hpp"

#include "common/check.hpp"
#include "common/overloaded.hpp"
#include "common/sync_reply.hpp"

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <unordered_map>

namespace common::workspace::runtime_registry {

namespace asio = boost::asio;

namespace {

struct IdHash {
  std::size_t operator()(const WorkspaceThreadId& id) const { return std::hash<std::string>()(id.text()); }
};

asio::awaitable<void> run_registry(asio::strand<asio::any_io_executor> strand,
                                   sync::Receiver<RuntimeRegistryCommand> commands) {
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  std::unordered_map<WorkspaceThreadId, std::shared_ptr<ThreadRuntime>, IdHash> map;
  for (;;) {
    std::optional<RuntimeRegistryCommand> command = co_await commands.recv();
    if (!command) co_return;
    HM_CHECK(strand.running_in_this_thread(), "the runtime registry runs on its own strand");
    std::visit(common::overloaded{
                   [&](commands::Get& c) {
                     auto found = map.find(c.id);
                     c.reply.send(found == map.end() ? nullptr : found->second);
                   },
                   [&](commands::GetOrInsert& c) {
                     auto [at, inserted] = map.try_emplace(c.id, std::move(c.runtime));
                     c.reply.send(at->second);
                   },
                   [&](commands::Remove& c) { map.erase(c.id); },
                   [&](commands::Entries& c) {
                     std::vector<std::pair<WorkspaceThreadId, std::shared_ptr<ThreadRuntime>>> out(map.begin(),
                                                                                                   map.end());
                     c.reply.send(std::move(out));
                   },
                   [&](commands::Runtimes& c) {
                     std::vector<std::shared_ptr<ThreadRuntime>> out;
                     for (const auto& [id, runtime] : map) out.push_back(runtime);
                     c.reply.send(std::move(out));
                   },
               },
               *command);
  }
}

template <class T>
asio::awaitable<T> answer(bool sent, sync::Reply<T> reply) {
  HM_CHECK(sent, "runtime registry owner must outlive its handle");
  std::optional<T> got = co_await sync::reply_if_sent(reply);
  HM_CHECK(got.has_value(), "runtime registry owner must reply");
  co_return std::move(*got);
}

sync::Sender<RuntimeRegistryCommand> start_registry(TaskGroup& tasks) {
  auto [tx, rx] = sync::channel<RuntimeRegistryCommand>();
  auto strand = asio::make_strand(tasks.executor());
  tasks.spawn(strand, run_registry(strand, std::move(rx)));
  return tx;
}

}  // namespace

RuntimeRegistry::RuntimeRegistry(TaskGroup& tasks) : commands_(start_registry(tasks)) {}

asio::awaitable<std::shared_ptr<ThreadRuntime>> RuntimeRegistry::get(const WorkspaceThreadId& id) const {
  auto [tx, rx] = sync::reply<std::shared_ptr<ThreadRuntime>>();
  bool sent = commands_.send(commands::Get{id, std::move(tx)});
  auto op = answer(sent, std::move(rx));
  auto got = co_await std::move(op);
  co_return got;
}

asio::awaitable<std::shared_ptr<ThreadRuntime>> RuntimeRegistry::get_or_insert(
    WorkspaceThreadId id, std::shared_ptr<ThreadRuntime> runtime) const {
  auto [tx, rx] = sync::reply<std::shared_ptr<ThreadRuntime>>();
  bool sent = commands_.send(commands::GetOrInsert{std::move(id), std::move(runtime), std::move(tx)});
  auto op = answer(sent, std::move(rx));
  auto got = co_await std::move(op);
  co_return got;
}

void RuntimeRegistry::remove(WorkspaceThreadId id) const { commands_.send(commands::Remove{std::move(id)}); }

asio::awaitable<std::vector<std::pair<WorkspaceThreadId, std::shared_ptr<ThreadRuntime>>>> RuntimeRegistry::entries()
    const {
  auto [tx, rx] = sync::reply<std::vector<std::pair<WorkspaceThreadId, std::shared_ptr<ThreadRuntime>>>>();
  bool sent = commands_.send(commands::Entries{std::move(tx)});
  auto op = answer(sent, std::move(rx));
  auto got = co_await std::move(op);
  co_return got;
}

asio::awaitable<std::vector<std::shared_ptr<ThreadRuntime>>> RuntimeRegistry::runtimes() const {
  auto [tx, rx] = sync::reply<std::vector<std::shared_ptr<ThreadRuntime>>>();
  bool sent = commands_.send(commands::Runtimes{std::move(tx)});
  auto op = answer(sent, std::move(rx));
  auto got = co_await std::move(op);
  co_return got;
}

}  // namespace common::workspace::runtime_registry
