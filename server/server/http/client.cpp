#include "server/http/client.hpp"

#include "server/http/plain_http_transport.hpp"

#include "common/ascii.hpp"
#include "common/clock.hpp"

#include "common/config/init.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/container/small_vector.hpp>

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace server::http::client {

namespace asio = boost::asio;

namespace {

using common::ascii::iequals;

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return std::string_view(v);
  return std::nullopt;
}

struct Event {
  enum class Kind { Head, Chunk, End, Failed, Late };
  Kind kind = Kind::End;
  unsigned status = 0;
  HeaderList headers;
  // A chunk's bytes, or those of the body that came with a head.
  std::string data;
  // The body ends with this head or chunk: no End follows.
  bool last = false;
};

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

size_t on_header(char* data, size_t size, size_t count, void* user);
size_t on_body(char* data, size_t size, size_t count, void* user);

}  // namespace

struct Transfer;

// The transfers of a pool that wait for their answer's head under a limit,
// by when the wait ends.
using HeadDeadlines = std::multimap<common::Clock::time_point, std::weak_ptr<Transfer>>;

// One socket libcurl asked us to watch.
struct SocketWatch {
  SocketWatch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t fd) : descriptor(strand, fd), fd(fd) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int want = 0;  // CURL_POLL_IN, _OUT, _INOUT or 0
  bool read_pending = false;
  bool write_pending = false;
  bool closed = false;
};

// A call, whichever transport carries it: libcurl's handle or an exchange
// of the plain HTTP pool's, which hands what it reads here as libcurl's
// callbacks do.
struct Transfer final : plain::Sink, std::enable_shared_from_this<Transfer> {
  explicit Transfer(Request r) : request(std::move(r)) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  Request request;
  CURL* easy = nullptr;
  // Set when the plain HTTP pool carries the call; `plain` is never changed
  // after the send, so the reader's side may read it too.
  std::shared_ptr<const plain::Target> plain_target;
  bool plain = false;
  std::shared_ptr<plain::Exchange> exchange;
  Client::Core* core = nullptr;
  std::unique_ptr<curl_slist, SlistDeleter> header_list;
  char error[CURL_ERROR_SIZE] = {};

  // On the client's strand only.
  bool in_multi = false;
  bool exchanging = false;  // the plain pool's counterpart of in_multi
  bool finished = false;
  bool head_sent = false;
  bool chunk_out = false;  // a piece waits with the reader
  bool paused = false;
  unsigned line_status = 0;
  HeaderList head_fields;
  // What a plain exchange handed on just before its end, until the end.
  std::optional<Event> held;
  // Its place among the pool's head deadlines, from the start of a request
  // that limits the wait for its head until the transfer's removal.
  std::optional<HeadDeadlines::iterator> head_deadline;

  // The events on their way from the strand to the one reader, who takes
  // them in order and waits for them in one place at a time: a channel of
  // the general kind cost a call more than the rest of its hand-overs.
  // Under `inbox_mutex`, as the reader may run on another thread.
  std::mutex inbox_mutex;
  boost::container::small_vector<Event, 2> inbox;
  std::size_t inbox_first = 0;
  // The reader's wait, and its executor counted as busy until it resumes.
  struct Waiter {
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    asio::any_io_executor work;
  };
  std::optional<Waiter> waiter;

  // From a handler of the strand that never blocks: the waiting reader is
  // resumed with `defer`, on this thread once the handler returns, instead of
  // waking another of the service's threads for each event.
  void deliver(Event e) {
    std::unique_lock lock(inbox_mutex);
    inbox.push_back(std::move(e));
    auto waiting = std::exchange(waiter, std::nullopt);
    lock.unlock();
    if (waiting) resume(std::move(*waiting), {}, true);
  }

  static void resume(Waiter waiting, boost::system::error_code ec, bool deferred) {
    auto work = std::move(waiting.work);
    auto call = [handler = std::move(waiting.handler), ec]() mutable { std::move(handler)(ec); };
    if (deferred) asio::defer(work, std::move(call));
    else asio::post(work, std::move(call));
  }

  // The reader's side.
  std::optional<Event> take_event() {
    std::optional<Event> taken;
    std::lock_guard lock(inbox_mutex);
    if (inbox_first < inbox.size()) {
      taken.emplace(std::move(inbox[inbox_first]));
      if (++inbox_first == inbox.size()) {
        inbox.clear();
        inbox_first = 0;
      }
    }
    return taken;
  }
  // Returns once an event may be waiting: take_event then says. A function
  // rather than a coroutine, whose frame each wait would make and free.
  asio::awaitable<void> arrival();
  bool ended = false;
  // What a look for a ready piece took that was not one (the end, a
  // failure): the next wait's answer.
  std::optional<Event> looked_at;

  void send_head(unsigned status) {
    if (head_sent) return;
    head_sent = true;
    Event e;
    e.kind = Event::Kind::Head;
    e.status = status;
    e.headers = std::move(head_fields);
    deliver(std::move(e));
  }

  void head(unsigned status, HeaderList headers, std::string first, bool last) override {
    head_sent = true;
    Event e;
    e.kind = Event::Kind::Head;
    e.status = status;
    e.headers = std::move(headers);
    e.data = std::move(first);
    hand_on(std::move(e), last);
  }
  void piece(std::string data, bool last) override {
    Event e;
    e.kind = Event::Kind::Chunk;
    e.data = std::move(data);
    hand_on(std::move(e), last);
  }
  // An event that the end follows at once goes with the end, in one
  // hand-over to the reader rather than two.
  void hand_on(Event e, bool last) {
    if (last) {
      held.emplace(std::move(e));
      return;
    }
    chunk_out = !e.data.empty();
    deliver(std::move(e));
  }
  void end() override;
  void failed(std::string text) override;
};

struct Client::Core : std::enable_shared_from_this<Client::Core> {
  Core(asio::any_io_executor executor, Options o, bool plain_allowed)
      : strand(asio::make_strand(std::move(executor))),
        timer(strand),
        head_timer(strand),
        options(std::move(o)),
        plain_allowed(plain_allowed),
        plain_pool(std::make_shared<plain::Pool>(strand)) {}
  ~Core() {
    closing = true;
    timer.cancel();
    head_timer.cancel();
    for (auto& [easy, transfer] : active) curl_multi_remove_handle(multi, easy);
    active.clear();
    for (auto& [fd, watch] : sockets) {
      watch->closed = true;
      watch->descriptor.release();
    }
    sockets.clear();
    for (CURL* easy : idle) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }

  // A handle of an ended transfer, its options of this pool still set, or a
  // new one set up for this pool. Making and freeing a handle at each call
  // was a good part of what libcurl cost a call.
  CURL* take_handle() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    CURL* easy = curl_easy_init();
    if (!easy) throw TransportError("curl_easy_init failed");
    bool ok = curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, on_open) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, on_close) == CURLE_OK &&
              curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this) == CURLE_OK;
    if (ok && options.proxy) {
      ok = curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy->url.c_str()) == CURLE_OK &&
           curl_easy_setopt(easy, CURLOPT_NOPROXY, options.proxy->no_proxy ? options.proxy->no_proxy->c_str() : "") ==
               CURLE_OK;
    }
    if (!ok) {
      curl_easy_cleanup(easy);
      throw TransportError("curl_easy_setopt failed");
    }
    return easy;
  }

  // Keeps the handle of a transfer libcurl ended for the next call. The
  // handle's pointers into the ended transfer are cleared: its header list
  // and error buffer go with it.
  void keep_handle(Transfer& transfer) {
    CURL* easy = std::exchange(transfer.easy, nullptr);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(nullptr));
    {
      std::lock_guard lock(idle_mu);
      if (idle.size() < kIdleHandles) {
        idle.push_back(easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
  }

  // Enough for the calls a pool carries at once in a busy service; each
  // idle handle holds some kilobytes.
  static constexpr std::size_t kIdleHandles = 32;

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  // One timer for every head deadline of the pool, set for the earliest and
  // left running when that transfer goes (it then finds nothing due and is
  // set for the next, if any): a limited call costs a map entry, where a
  // timer of its own was armed and cancelled on the reactor at every call.
  // An io_context run until idle waits for it at most to the last deadline.
  HeadDeadlines head_deadlines;
  common::Timer head_timer;
  std::optional<common::Clock::time_point> head_timer_due;
  Options options;
  // Whether `http://` calls may go by the plain pool: not through a proxy,
  // the client's own or one the environment names.
  bool plain_allowed;
  std::shared_ptr<plain::Pool> plain_pool;
  CURLM* multi = nullptr;
  bool closing = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets;
  // The connections libcurl opened through on_open and has not closed.
  std::unordered_set<curl_socket_t> opened;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;
  std::atomic<std::size_t> connections_opened{0};
  std::atomic<std::size_t> transfers_started{0};
  std::atomic<std::size_t> transfers_active{0};
  // Taken by callers on their own threads, given back on the strand.
  std::mutex idle_mu;
  std::vector<CURL*> idle;

  void start(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->finished) return;
    if (transfer->plain_target) {
      start_plain(*transfer);
      if (transfer->request.head_within && !transfer->finished) limit_head(transfer);
      return;
    }
    CURLMcode rc = curl_multi_add_handle(multi, transfer->easy);
    if (rc != CURLM_OK) {
      fail(*transfer, curl_multi_strerror(rc));
      return;
    }
    transfer->in_multi = true;
    active.emplace(transfer->easy, transfer);
    transfers_started.fetch_add(1, std::memory_order_relaxed);
    transfers_active.fetch_add(1, std::memory_order_relaxed);
    if (transfer->request.head_within) limit_head(transfer);
  }

  void start_plain(Transfer& transfer) {
    transfer.core = this;
    transfer.exchanging = true;
    transfers_started.fetch_add(1, std::memory_order_relaxed);
    transfers_active.fetch_add(1, std::memory_order_relaxed);
    auto& request = transfer.request;
    auto head = plain::request_head(request, *transfer.plain_target);
    // The exchange may end before it is returned (a socket that cannot be
    // made); the transfer is then removed already and the exchange idle.
    auto exchange = plain_pool->start(std::move(transfer.plain_target), std::move(head), std::move(request.body),
                                      request.receive_buffer, transfer);
    if (transfer.exchanging) transfer.exchange = std::move(exchange);
  }

  void limit_head(const std::shared_ptr<Transfer>& transfer) {
    const auto due = common::Clock::now() + *transfer->request.head_within;
    transfer->head_deadline = head_deadlines.emplace(due, transfer);
    if (!head_timer_due || due < *head_timer_due) set_head_timer(due);
  }

  void set_head_timer(common::Clock::time_point due) {
    head_timer_due = due;
    head_timer.expires_at(due);
    std::weak_ptr<Core> weak = weak_from_this();
    head_timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      auto core = weak.lock();
      if (!core || core->closing) return;
      core->end_late_heads();
    });
  }

  // The reader's wait for the head ends from here, on the strand, as a
  // failed transfer's does: no wait of the reader's is raced with a timer.
  void end_late_heads() {
    head_timer_due.reset();
    const auto now = common::Clock::now();
    while (!head_deadlines.empty() && head_deadlines.begin()->first <= now) {
      auto late = head_deadlines.begin()->second.lock();
      head_deadlines.erase(head_deadlines.begin());
      if (!late) continue;
      late->head_deadline.reset();
      if (late->head_sent || late->finished) continue;
      const auto limit = std::chrono::duration_cast<std::chrono::seconds>(*late->request.head_within);
      late->finished = true;
      Event e;
      e.kind = Event::Kind::Late;
      e.data = "no answer began within " + std::to_string(limit.count()) + " s";
      late->deliver(std::move(e));
      remove(*late);
    }
    if (!head_deadlines.empty()) set_head_timer(head_deadlines.begin()->first);
  }

  void fail(Transfer& transfer, std::string text) {
    transfer.finished = true;
    Event e;
    e.kind = Event::Kind::Failed;
    e.data = std::move(text);
    transfer.deliver(std::move(e));
  }

  // Out of the multi handle; its connection goes back to the pool only when
  // the transfer had finished.
  void remove(Transfer& transfer) {
    transfer.finished = true;
    if (transfer.head_deadline) {
      head_deadlines.erase(*transfer.head_deadline);
      transfer.head_deadline.reset();
    }
    if (transfer.exchanging) {
      transfer.exchanging = false;
      if (auto exchange = std::move(transfer.exchange)) exchange->cancel();
      transfers_active.fetch_sub(1, std::memory_order_relaxed);
      return;
    }
    if (!transfer.in_multi) return;
    transfer.in_multi = false;
    curl_multi_remove_handle(multi, transfer.easy);
    active.erase(transfer.easy);
    transfers_active.fetch_sub(1, std::memory_order_relaxed);
  }

  // The reader took a piece: resume a paused transfer.
  void taken(const std::shared_ptr<Transfer>& transfer) {
    transfer->chunk_out = false;
    if (transfer->exchange) {
      transfer->exchange->resume();
      return;
    }
    if (transfer->paused && transfer->in_multi) {
      transfer->paused = false;
      curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
      drain();
    }
  }

  void action(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi, fd, events, &running);
    drain();
  }

  void drain() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto found = active.find(message->easy_handle);
      if (found == active.end()) continue;
      auto transfer = found->second;
      CURLcode result = message->data.result;
      if (result == CURLE_OK) {
        long code = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
        transfer->send_head(static_cast<unsigned>(code));
        Event e;
        e.kind = Event::Kind::End;
        transfer->deliver(std::move(e));
      } else {
        std::string text = transfer->error[0] ? transfer->error : curl_easy_strerror(result);
        fail(*transfer, std::move(text));
      }
      remove(*transfer);
      keep_handle(*transfer);
    }
  }

  // Pending waits end as cancelled; the socket itself stays libcurl's.
  void forget(std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>>::iterator found) {
    found->second->closed = true;
    found->second->descriptor.release();
    sockets.erase(found);
  }

  void arm(const std::shared_ptr<SocketWatch>& watch) {
    if (watch->closed) return;
    std::weak_ptr<Core> weak = weak_from_this();
    if ((watch->want & CURL_POLL_IN) && !watch->read_pending) {
      watch->read_pending = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                   [weak, watch](const boost::system::error_code& ec) {
                                     watch->read_pending = false;
                                     if (ec || watch->closed) return;
                                     auto core = weak.lock();
                                     if (!core || core->closing) return;
                                     if (!(watch->want & CURL_POLL_IN)) return;
                                     core->action(watch->fd, CURL_CSELECT_IN);
                                     core->arm(watch);
                                   });
    }
    if ((watch->want & CURL_POLL_OUT) && !watch->write_pending) {
      watch->write_pending = true;
      watch->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                   [weak, watch](const boost::system::error_code& ec) {
                                     watch->write_pending = false;
                                     if (ec || watch->closed) return;
                                     auto core = weak.lock();
                                     if (!core || core->closing) return;
                                     if (!(watch->want & CURL_POLL_OUT)) return;
                                     core->action(watch->fd, CURL_CSELECT_OUT);
                                     core->arm(watch);
                                   });
    }
  }

  // libcurl's callbacks, all called from inside a curl call on the strand.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* core = static_cast<Core*>(user);
    if (core->closing) return 0;
    auto found = core->sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (found == core->sockets.end()) return 0;
      // A connection of ours going back to the pool keeps its watch, so the
      // next call on it neither registers nor removes the socket again; it
      // is forgotten when libcurl closes it (on_close). Any other socket is
      // forgotten at once: libcurl may close a socket it did not open
      // through us (a resolver's), and a later one may get its number.
      if (core->opened.contains(fd)) found->second->want = 0;
      else core->forget(found);
      return 0;
    }
    std::shared_ptr<SocketWatch> watch;
    if (found == core->sockets.end()) {
      watch = std::make_shared<SocketWatch>(core->strand, fd);
      core->sockets.emplace(fd, watch);
    } else {
      watch = found->second;
    }
    watch->want = what;
    core->arm(watch);
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* core = static_cast<Core*>(user);
    if (core->closing) return 0;
    if (timeout_ms < 0) {
      core->timer.cancel();
      return 0;
    }
    std::weak_ptr<Core> weak = core->weak_from_this();
    if (timeout_ms == 0) {
      // Due now: run right after this handler, without a trip through the
      // reactor's timer queue (libcurl asks for this at every transfer's start).
      core->timer.cancel();
      asio::defer(core->strand, [weak] {
        auto self = weak.lock();
        if (!self || self->closing) return;
        self->action(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    core->timer.expires_after(std::chrono::milliseconds(timeout_ms));
    core->timer.async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->closing) return;
      self->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* core = static_cast<Core*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) {
      core->opened.insert(fd);
      core->connections_opened.fetch_add(1, std::memory_order_relaxed);
    }
    return fd;
  }

  static int on_close(void* user, curl_socket_t fd) {
    auto* core = static_cast<Core*>(user);
    core->opened.erase(fd);
    // Asio lets go of the descriptor before it is closed, so no later wait
    // can land on a reused number.
    if (auto found = core->sockets.find(fd); found != core->sockets.end()) core->forget(found);
    return ::close(fd);
  }
};

// Removed before the reader hears of the end, so that its counters say so
// by the time the reader sees it.
void Transfer::end() {
  core->remove(*this);
  Event e;
  if (held) {
    e = std::move(*held);
    held.reset();
  }
  e.last = true;
  deliver(std::move(e));
}

void Transfer::failed(std::string text) {
  core->remove(*this);
  core->fail(*this, std::move(text));
}

namespace {

// Stays in the reader's cancellation slot after its wait is over, so it
// holds the transfer weakly and does nothing once no wait is queued.
struct CancelWait {
  std::weak_ptr<Transfer> transfer;

  void operator()(asio::cancellation_type_t type) const {
    using asio::cancellation_type;
    if ((type & (cancellation_type::terminal | cancellation_type::partial | cancellation_type::total)) ==
        cancellation_type::none)
      return;
    auto t = transfer.lock();
    if (!t) return;
    std::unique_lock lock(t->inbox_mutex);
    auto waiting = std::exchange(t->waiter, std::nullopt);
    lock.unlock();
    if (waiting) Transfer::resume(std::move(*waiting), asio::error::operation_aborted, false);
  }
};

// Stateless, its transfer an argument: a lambda with captures in a co_await
// expression is a temporary with a destructor, which g++ 12 destroys twice.
struct StartWait {
  template <class Handler>
  void operator()(Handler handler, Transfer* transfer) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    Transfer::Waiter waiting{std::move(handler), std::move(work)};
    std::unique_lock lock(transfer->inbox_mutex);
    if (transfer->inbox_first < transfer->inbox.size()) {
      lock.unlock();
      Transfer::resume(std::move(waiting), {}, false);
      return;
    }
    // Connected before the wait is queued: once queued, the strand's thread
    // may resume it and the coroutine reuse its slot at once.
    if (slot.is_connected()) slot.template emplace<CancelWait>(transfer->weak_from_this());
    transfer->waiter.emplace(std::move(waiting));
  }
};

}  // namespace

asio::awaitable<void> Transfer::arrival() {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      StartWait{}, asio::use_awaitable, this);
}

namespace {

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (transfer->head_sent) return length;  // trailers
  if (line.starts_with("HTTP/")) {
    transfer->head_fields.clear();
    transfer->line_status = 0;
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      auto code = line.substr(space + 1, 3);
      unsigned parsed = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), parsed);
      if (ec == std::errc() && end == code.data() + code.size()) transfer->line_status = parsed;
    }
    return length;
  }
  auto text = plain::trim_blanks(line);
  if (text.empty()) {
    // The end of a head: a final answer's, not an interim one's or a proxy's.
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    if (transfer->line_status >= 200 && static_cast<unsigned>(code) == transfer->line_status)
      transfer->send_head(transfer->line_status);
    return length;
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return length;
  transfer->head_fields.emplace_back(std::string(plain::trim_blanks(text.substr(0, colon))),
                                     std::string(plain::trim_blanks(text.substr(colon + 1))));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer->chunk_out) {
    transfer->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (!transfer->head_sent) {
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    transfer->send_head(static_cast<unsigned>(code));
  }
  if (length == 0) return 0;
  Event e;
  e.kind = Event::Kind::Chunk;
  e.data.assign(data, length);
  transfer->chunk_out = true;
  transfer->deliver(std::move(e));
  return length;
}

// What varies from call to call; the rest was set when the pool made the
// handle. A handle used before still holds the last call's method, so every
// one of those options is set again.
void configure(Client::Core& core, Transfer& t) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      curl_slist_free_all(list);
      throw TransportError("curl_slist_append failed");
    }
    list = next;
  };
  bool has_expect = false;
  std::string line;
  for (const auto& [name, value] : t.request.headers) {
    if (iequals(name, "expect")) has_expect = true;
    // libcurl's form for a header sent with an empty value.
    line.assign(name);
    if (value.empty()) line.push_back(';');
    else line.append(": ").append(value);
    append(line);
  }
  if (!has_expect) append("Expect:");
  t.header_list.reset(list);

  t.easy = core.take_handle();
  CURL* h = t.easy;
  const auto& r = t.request;
  bool ok = curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PRIVATE, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list.get()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_BUFFERSIZE,
                             static_cast<long>(r.receive_buffer ? r.receive_buffer : CURL_MAX_WRITE_SIZE)) == CURLE_OK;
  if (ok) {
    if (r.method == "GET" && r.body.empty()) {
      ok = curl_easy_setopt(h, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr)) == CURLE_OK;
    } else {
      ok = curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size())) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data()) == CURLE_OK &&
           curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST,
                            r.method == "POST" ? static_cast<const char*>(nullptr) : r.method.c_str()) == CURLE_OK;
    }
  }
  if (ok) ok = curl_easy_setopt(h, CURLOPT_URL, r.url.c_str()) == CURLE_OK;
  if (!ok) throw TransportError(t.error[0] ? t.error : "curl_easy_setopt failed");
}

// Ends a transfer the reader no longer wants, on the client's strand.
//
// The client's work is handed to its strand with `defer`, never `post`: it
// continues the caller's handler, so it runs on the caller's thread once that
// handler returns instead of waking another of the service's threads. A call
// otherwise crosses threads at each step, and on loopback those wake-ups are
// most of what the bridge adds to a call.
void abandon(const std::shared_ptr<Client::Core>& core, std::shared_ptr<Transfer> transfer) {
  asio::defer(core->strand, [core, transfer = std::move(transfer)] { core->remove(*transfer); });
}

// The steps of a call on the plain pool (its start, the next read after a
// piece was taken) are short and hand their results on deferred, never back
// into the caller: they are dispatched, so that on the thread of the pool's
// strand they run at once rather than as another round of deferred
// handlers, each of which costs the scheduler a poll of the reactor.
template <class Step>
void hand_to_strand(const std::shared_ptr<Client::Core>& core, bool plain, Step step) {
  if (plain) asio::dispatch(core->strand, std::move(step));
  else asio::defer(core->strand, std::move(step));
}

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const { return first_header(headers, name); }

void Request::set_header(std::string name, std::string value) {
  auto it = headers.begin();
  bool placed = false;
  while (it != headers.end()) {
    if (iequals(it->first, name)) {
      if (!placed) {
        it->first = name;
        it->second = value;
        placed = true;
        ++it;
      } else {
        it = headers.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) headers.emplace_back(std::move(name), std::move(value));
}

Response::Response(std::shared_ptr<Client::Core> core, std::shared_ptr<Transfer> transfer, unsigned status,
                   HeaderList headers)
    : core_(std::move(core)), transfer_(std::move(transfer)), status_(status), headers_(std::move(headers)) {}
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    if (transfer_) abandon(core_, std::move(transfer_));
    core_ = std::move(other.core_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    put_back_ = std::move(other.put_back_);
  }
  return *this;
}
// Even a transfer whose end the reader has seen is let go on the strand:
// letting it go here at once took more CPU a call at 64 connections (about
// a tenth), though fewer instructions at one.
Response::~Response() {
  if (transfer_) abandon(core_, std::move(transfer_));
}

std::optional<std::string_view> Response::header(std::string_view name) const { return first_header(headers_, name); }

void Response::put_back(std::string piece) {
  if (!put_back_.empty()) piece += put_back_;
  put_back_ = std::move(piece);
}

namespace {

// A body event as the reader gets it; a piece taken lets the transfer read on.
std::optional<std::string> body_event(const std::shared_ptr<Client::Core>& core,
                                      const std::shared_ptr<Transfer>& transfer, std::optional<Event> event) {
  if (!event || event->kind == Event::Kind::End) {
    transfer->ended = true;
    return std::nullopt;
  }
  if (event->kind == Event::Kind::Failed || event->kind == Event::Kind::Late) {
    transfer->ended = true;
    throw TransportError(std::move(event->data));
  }
  if (event->last) transfer->ended = true;
  else hand_to_strand(core, transfer->plain, [core, transfer] { core->taken(transfer); });
  return std::move(event->data);
}

}  // namespace

asio::awaitable<std::optional<std::string>> Response::next_chunk() {
  if (!put_back_.empty()) {
    std::optional<std::string> piece(std::move(put_back_));
    put_back_.clear();
    co_return piece;
  }
  auto transfer = transfer_;
  if (!transfer || transfer->ended) co_return std::nullopt;
  std::optional<Event> event = std::exchange(transfer->looked_at, std::nullopt);
  if (!event) event = transfer->take_event();
  while (!event) {
    co_await transfer->arrival();
    event = transfer->take_event();
  }
  co_return body_event(core_, transfer, std::move(event));
}

std::optional<std::string> Response::take_ready() {
  if (!put_back_.empty()) return std::exchange(put_back_, std::string());
  if (!transfer_ || transfer_->ended) return std::nullopt;
  if (transfer_->looked_at) {
    if (transfer_->looked_at->kind != Event::Kind::Chunk) return std::nullopt;
    return body_event(core_, transfer_, std::exchange(transfer_->looked_at, std::nullopt));
  }
  auto event = transfer_->take_event();
  if (!event) return std::nullopt;
  if (event->kind != Event::Kind::Chunk) {
    transfer_->looked_at = std::move(event);
    return std::nullopt;
  }
  return body_event(core_, transfer_, std::move(event));
}

asio::awaitable<std::string> Response::read_all(std::size_t limit) {
  std::string body;
  for (;;) {
    // What is at hand is taken without a wait's coroutine: a small answer
    // came whole with its head.
    auto piece = take_ready();
    if (!piece) {
      if (!transfer_ || transfer_->ended) break;
      piece = co_await next_chunk();
      if (!piece) break;
    }
    if (piece->size() > limit || body.size() > limit - piece->size())
      throw common::Error("answer body is larger than " + std::to_string(limit) + " bytes");
    if (body.empty()) body = std::move(*piece);
    else body += *piece;
  }
  co_return body;
}

std::shared_ptr<Client> Client::create(asio::any_io_executor executor, Options options,
                                       const std::vector<asio::any_io_executor>& lanes) {
  common::config::ensure_tls_provider();
  if (options.proxy) {
    if (auto error = proxy_url_error(options.proxy->url)) throw common::Error("invalid proxy URL: " + *error);
  }
  const bool plain_allowed = !options.proxy && !plain::environment_names_a_proxy();
  std::vector<std::shared_ptr<Core>> cores;
  auto add = [&](asio::any_io_executor on) {
    auto core = std::make_shared<Core>(std::move(on), options, plain_allowed);
    core->multi = curl_multi_init();
    if (!core->multi) throw common::Error("curl_multi_init failed");
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETFUNCTION, Core::on_socket);
    curl_multi_setopt(core->multi, CURLMOPT_SOCKETDATA, core.get());
    curl_multi_setopt(core->multi, CURLMOPT_TIMERFUNCTION, Core::on_timer);
    curl_multi_setopt(core->multi, CURLMOPT_TIMERDATA, core.get());
    cores.push_back(std::move(core));
  };
  add(std::move(executor));
  for (const auto& lane : lanes) add(lane);
  return std::shared_ptr<Client>(new Client(std::move(cores)));
}

const std::shared_ptr<Client::Core>& Client::core_for(const asio::any_io_executor& executor) const {
  constexpr auto context_of = asio::execution::context_as<asio::execution_context&>;
  const auto* context = &asio::query(executor, context_of);
  for (const auto& core : cores_)
    if (&asio::query(core->strand.get_inner_executor(), context_of) == context) return core;
  return cores_.front();
}

Client::~Client() = default;

asio::awaitable<Response> Client::send(Request request) {
  auto core = core_for(co_await asio::this_coro::executor);
  auto transfer = std::make_shared<Transfer>(std::move(request));
  if (core->plain_allowed) transfer->plain_target = plain::shared_target_of(transfer->request);
  transfer->plain = transfer->plain_target != nullptr;
  if (!transfer->plain) configure(*core, *transfer);
  hand_to_strand(core, transfer->plain, [core, transfer] { core->start(transfer); });
  // Until the head is handed over, a cancelled or failed wait ends the transfer.
  struct Abandon {
    std::shared_ptr<Core> core;
    std::shared_ptr<Transfer> transfer;
    ~Abandon() {
      if (transfer) abandon(core, std::move(transfer));
    }
  } guard{core, transfer};
  auto event = transfer->take_event();
  while (!event) {
    co_await transfer->arrival();
    event = transfer->take_event();
  }
  if (event->kind == Event::Kind::Failed) throw TransportError(std::move(event->data));
  if (event->kind == Event::Kind::Late) throw HeadTimeout(std::move(event->data));
  guard.transfer.reset();
  Response response(core, transfer, event->status, std::move(event->headers));
  // What came with the head is the body's first piece, or its end.
  if (!event->data.empty()) {
    event->kind = Event::Kind::Chunk;
    transfer->looked_at = std::move(event);
  } else if (event->last) {
    event->kind = Event::Kind::End;
    transfer->looked_at = std::move(event);
  }
  co_return response;
}

Counters Client::counters() const {
  Counters c;
  for (const auto& core : cores_) {
    c.connections_opened +=
        core->connections_opened.load(std::memory_order_relaxed) + core->plain_pool->connections_opened();
    c.transfers_started += core->transfers_started.load(std::memory_order_relaxed);
    c.transfers_active += core->transfers_active.load(std::memory_order_relaxed);
  }
  return c;
}

const Options& Client::options() const { return cores_.front()->options; }

}  // namespace server::http::client
