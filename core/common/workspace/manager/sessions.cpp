/*
 * Connects agent sessions, recorded in thread logs or listed by a native store, with workspace
 * threads. Queries may give a full or short session id, or a thread id; recorded sessions are
 * searched before native ones. Lookups by directory share directory_threads and treat an
 * unregistered directory as empty. Taking over a session has two stages:
 * prepare_external_session_thread resolves id, profile and thread, then
 * ensure_external_session_thread writes the missing events, after which a route is attached and
 * the runtime requested. A fixture store implements the listing in memory.
 */
#include "common/blocking.hpp"
#include "common/launch_sessions/archive.hpp"
#include "common/unicode.hpp"
#include "common/workspace/manager/manager.hpp"

#include <algorithm>

namespace common::workspace::manager {

namespace asio = boost::asio;
using threads::store::ThreadEvent;
using threads::store::model::AgentSessionRef;

namespace {

// The length of the UTF-8 sequence starting at `at`; 1 for a byte that
// starts none.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  // The cast keeps bytes from 0x80 up from being negative where char is signed. Continuation bytes
  // and 0xC0 or 0xC1 match no branch and keep length 1.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  if (lead >= 0xF0 && lead <= 0xF4) length = 4;
  else if (lead >= 0xE0) length = 3;
  else if (lead >= 0xC2 && lead < 0xE0) length = 2;
  // A sequence cut off by the end of the text counts as one byte: with 3 bytes of text and a
  // three-byte lead at index 1, 1 + 3 exceeds 3. The result therefore never reaches past the end.
  if (length == 1 || at + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i)
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) return 1;
  return length;
}

// Later ones win ties: the caller walks in map-then-recording order.
const AgentSessionRef* latest_of(const WorkspaceThread& thread, std::string_view agent_id,
                                 std::optional<std::string_view> session_id) {
  // Without a session_id any session of the agent matches. The agent is compared on the ref
  // itself, whatever binding it is filed under. The result points into the thread and must not
  // outlive it.
  const AgentSessionRef* best = nullptr;
  for (const auto& [binding, refs] : thread.agent_sessions)
    for (const auto& ref : refs)
      if (ref.agent_id == agent_id && (!session_id || ref.session_id == *session_id) &&
          (!best || ref.observed_at >= best->observed_at))
        best = &ref;
  return best;
}

bool holds_session(const WorkspaceThread& thread, std::string_view agent_id, std::string_view session_id) {
  return latest_of(thread, agent_id, session_id) != nullptr;
}

// Of the workspace's threads (closed ones too) that hold the session, the
// one updated last; the greater id on equal times.
const WorkspaceThread* thread_holding_session(const ThreadProjection& threads, const WorkspaceRecord& workspace,
                                              std::string_view agent_id, std::string_view session_id) {
  // The result points into the projection, so the caller must keep that alive while using it.
  const WorkspaceThread* best = nullptr;
  for (const WorkspaceThread* thread : threads.for_workspace(workspace.id, true))
    if (holds_session(*thread, agent_id, session_id) && (!best || thread->updated_at >= best->updated_at))
      best = thread;
  return best;
}

Error ambiguous_session(std::string_view query) {
  return Error("session '" + std::string(query) + "' is ambiguous; use the full session id");
}

// Appends to the thread log through the cache and reports an Error as a failure that carries the
// context and the original exception. It does not notify listeners; callers do that after success.
asio::awaitable<Result<void>> append_with_context(const ThreadEventStore& store,
                                                  log_cache::LogCache<ThreadProjection>& cache, ThreadEvent event,
                                                  std::string_view context) {
  std::optional<Failure> failed;
  try {
    auto op = log_cache::append<ThreadProjection>(store, cache, event);
    co_await std::move(op);
  } catch (const Error&) {
    failed.emplace(Error(std::string(context), std::current_exception()));
  }
  if (failed) co_return std::move(*failed);
  co_return Result<void>::success();
}

}  // namespace

// Counts characters, not bytes, so a multi-byte character is not split at the cut. An id shorter
// than kShortIdLength comes back whole. The result is a view into the caller's string, not a copy.
std::string_view short_id(std::string_view id) {
  std::size_t at = 0;
  for (std::size_t characters = 0; characters < kShortIdLength && at < id.size(); ++characters)
    at += sequence_length(id, at);
  return id.substr(0, at);
}

// ---- the fixture store ----

void FixtureSessionStore::add(std::string agent_id, const std::filesystem::path& cwd, LaunchSession session) {
  // Stored in normalized form, because listing compares paths for plain equality.
  auto normal = normalize_workspace_cwd(cwd);
  std::lock_guard lock(mutex_);
  sessions_.push_back({std::move(agent_id), std::move(normal), std::move(session)});
}

// A message makes later listings for this agent fail with it; an empty optional lifts the failure
// again.
void FixtureSessionStore::fail(std::string agent_id, std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  if (message) failures_[std::move(agent_id)] = std::move(*message);
  else failures_.erase(agent_id);
}

std::size_t FixtureSessionStore::listings() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

// The cwd is compared as given, so it must already be normalized. The limit counts only matching
// sessions, and 0 yields an empty list.
asio::awaitable<Result<std::vector<LaunchSession>>> FixtureSessionStore::list_for_agent_workspace(
    std::string agent_id, std::filesystem::path cwd, std::size_t limit, bool include_archived) const {
  std::vector<LaunchSession> out;
  std::optional<std::string> failed;
  {
    // Counted before the failure check, so failing calls show up in listings() too.
    std::lock_guard lock(mutex_);
    ++listings_;
    if (auto found = failures_.find(agent_id); found != failures_.end()) failed = found->second;
    for (const auto& stored : sessions_) {
      if (failed || out.size() >= limit) break;
      if (stored.agent_id == agent_id && stored.cwd == cwd && (include_archived || !stored.session.archived))
        out.push_back(stored.session);
    }
  }
  if (failed) co_return failure(Error(*failed));
  co_return out;
}

// ---- matching ----

bool session_id_matches(std::string_view id, std::string_view query) { return id == query || short_id(id) == query; }

// Repeats of one id are no conflict, since several threads may record the same session: A, A gives
// A, while A, B is ambiguous. No candidates gives an empty optional, which callers take as a sign
// to look elsewhere.
Result<std::optional<std::string>> unique_session_match(std::vector<std::string> candidates, std::string_view query) {
  std::optional<std::string> found;
  for (auto& id : candidates) {
    if (!found) found = std::move(id);
    else if (id != *found) return failure(ambiguous_session(query));
  }
  return found;
}

// Only the agent of the binding counts, not its profile, so a session recorded under another
// profile of the same agent can be returned.
std::optional<std::string> latest_host_session_for_thread(const WorkspaceThread& thread, const HostBinding& binding) {
  const AgentSessionRef* latest = latest_of(thread, binding.agent_id, std::nullopt);
  return latest ? std::optional<std::string>(latest->session_id) : std::nullopt;
}

// Searches in three steps from narrow to wide: sessions under this exact binding, sessions of the
// same agent under any binding, then thread ids. An ambiguous match ends the search with an error
// instead of widening it. Closed threads are included throughout.
Result<std::optional<std::string>> resolve_thread_session_alias(const ThreadProjection& threads,
                                                                const WorkspaceRecord& workspace,
                                                                const HostBinding& binding, std::string_view query) {
  const auto own = threads.for_workspace(workspace.id, true);
  std::vector<std::string> same_binding;
  for (const WorkspaceThread* thread : own)
    if (auto refs = thread->agent_sessions.find(binding); refs != thread->agent_sessions.end())
      for (const auto& ref : refs->second)
        if (session_id_matches(ref.session_id, query)) same_binding.push_back(ref.session_id);
  auto first = unique_session_match(std::move(same_binding), query);
  // Stops on an ambiguity as well as on a match; only an empty success goes on to the next step.
  if (!first || *first) return first;

  // Example: with a binding for profile P, a session recorded only under profile Q is missed by
  // the first step and found here. A clash between P and Q does not arise, because a match under P
  // has already returned.
  std::vector<std::string> same_agent;
  for (const WorkspaceThread* thread : own)
    for (const auto& [bound, refs] : thread->agent_sessions)
      for (const auto& ref : refs)
        if (ref.agent_id == binding.agent_id && session_id_matches(ref.session_id, query))
          same_agent.push_back(ref.session_id);
  auto second = unique_session_match(std::move(same_agent), query);
  if (!second || *second) return second;

  // Last, the query may name a thread, which then stands for that thread's latest session of this
  // agent.
  const WorkspaceThread* named = nullptr;
  for (const WorkspaceThread* thread : own) {
    if (!session_id_matches(thread->id.text(), query)) continue;
    if (named) return failure(Error("thread '" + std::string(query) + "' is ambiguous; use the full thread id"));
    named = thread;
  }
  // Nothing recorded matches, which is not an error; resolve_external_session_id goes on to the
  // native list.
  if (!named) return std::optional<std::string>();
  auto latest = latest_host_session_for_thread(*named, binding);
  // The query did name a thread, so this is an error rather than an empty result that would send
  // the caller looking for a session of that name.
  if (!latest)
    return failure(
        Error("thread '" + std::string(query) + "' has no host session for agent '" + binding.agent_id + "'"));
  return latest;
}

// ---- lookups over the logs and the agents' stores ----

asio::awaitable<Result<WorkspaceThreadManager::DirectoryThreads>> WorkspaceThreadManager::directory_threads(
    const std::filesystem::path& cwd) const {
  // Only looks the directory up and does not register it. For an unknown directory the result is
  // empty, so callers must test workspace before they dereference threads.
  const auto normal = normalize_workspace_cwd(cwd);
  auto workspaces = co_await shared_workspaces();
  if (!workspaces) co_return Failure(workspaces.error());
  const WorkspaceRecord* workspace = workspace_by_cwd(**workspaces, normal);
  if (!workspace) co_return DirectoryThreads{};
  auto threads = co_await shared_threads();
  if (!threads) co_return Failure(threads.error());
  // The workspace record is copied, while the projection is passed on as a shared pointer that
  // keeps it alive for the caller.
  co_return DirectoryThreads{*workspace, std::move(*threads)};
}

void WorkspaceThreadManager::set_native_session_store(std::shared_ptr<const NativeSessionStore> store) {
  std::lock_guard lock(mutex_);
  native_sessions_ = std::move(store);
}

asio::awaitable<Result<std::vector<LaunchSession>>> WorkspaceThreadManager::list_native_sessions(
    std::string agent_id, std::filesystem::path cwd, std::size_t limit, bool include_archived) const {
  // The pointer is copied under the mutex and used after it is released. The store then survives a
  // replacement during the listing, and no std::mutex is held across a co_await.
  std::shared_ptr<const NativeSessionStore> store;
  {
    std::lock_guard lock(mutex_);
    store = native_sessions_;
  }
  // Having no store counts as having no sessions, so callers need no special case.
  if (!store) co_return std::vector<LaunchSession>();
  // The store cannot know the archive, so it lists everything and the limit
  // counts what is left after it.
  auto op = store->list_for_agent_workspace(agent_id, std::move(cwd), kNoLimit, true);
  auto listed = co_await std::move(op);
  if (!listed) co_return listed;
  // Runs through blocking::run rather than directly in the coroutine. agent_id can be moved here
  // because the store was given its own copy.
  auto read = [agent = std::move(agent_id)] { return launch_sessions::archive::archived_session_ids(agent); };
  auto reading = blocking::run(read);
  const auto archived = co_await std::move(reading);
  std::vector<LaunchSession> out;
  for (auto& session : *listed) {
    // Example: of sessions A, B, C, D with A archived, a limit of 2 and archived ones left out,
    // the result is B, C. Applying the limit in the store would have cut the list to A, B and
    // returned only B.
    if (out.size() >= limit) break;
    // Either source can mark a session archived: the store's own flag stays, and the archive adds
    // to it.
    if (archived.contains(session.session_id)) session.archived = true;
    if (session.archived && !include_archived) continue;
    out.push_back(std::move(session));
  }
  co_return out;
}

// A profile recorded in the thread log takes precedence over the native listing. An empty result
// means that neither names one, and the caller picks the default.
asio::awaitable<Result<std::optional<std::string>>> WorkspaceThreadManager::profile_id_for_agent_session(
    const ThreadProjection& threads, const WorkspaceRecord& workspace, const std::filesystem::path& cwd,
    std::string_view agent_id, std::string_view session_id) const {
  if (const WorkspaceThread* holder = thread_holding_session(threads, workspace, agent_id, session_id)) {
    // Cannot be null: the holder was chosen because the same search finds this session in it.
    const AgentSessionRef* ref = latest_of(*holder, agent_id, session_id);
    if (ref->profile_id) co_return ref->profile_id;
  }
  // Reached also when a thread holds the session without a profile. Archived sessions are left
  // out, so their profile is not found here.
  auto op = list_native_sessions(std::string(agent_id), cwd, kNoLimit, false);
  auto listed = co_await std::move(op);
  if (!listed) co_return Failure(listed.error());
  for (auto& session : *listed)
    if (session.session_id == session_id) co_return std::move(session.profile_id);
  co_return std::optional<std::string>();
}

// Returns a copy, since the projection that the holder points into is released when this coroutine
// ends.
asio::awaitable<Result<std::optional<WorkspaceThread>>> WorkspaceThreadManager::thread_host_for_agent_session(
    std::filesystem::path cwd, std::string_view agent_id, std::string_view session_id) const {
  auto found = co_await directory_threads(cwd);
  if (!found) co_return Failure(found.error());
  if (!found->workspace) co_return std::optional<WorkspaceThread>();
  const WorkspaceThread* holder = thread_holding_session(*found->threads, *found->workspace, agent_id, session_id);
  co_return holder ? std::optional<WorkspaceThread>(*holder) : std::nullopt;
}

// Answers for many sessions with one walk over the threads, where calling
// thread_host_for_agent_session for each would repeat the walk. Sessions that no thread holds are
// absent from the map.
asio::awaitable<Result<std::map<WorkspaceThreadManager::AgentSessionKey, WorkspaceThread>>>
WorkspaceThreadManager::thread_hosts_for_agent_sessions(std::filesystem::path cwd,
                                                        std::set<AgentSessionKey> wanted) const {
  std::map<AgentSessionKey, WorkspaceThread> out;
  auto found = co_await directory_threads(cwd);
  if (!found) co_return Failure(found.error());
  if (!found->workspace || wanted.empty()) co_return out;
  // Threads come in id order, so on equal times the greater id wins, as in
  // thread_holding_session.
  std::map<AgentSessionKey, const WorkspaceThread*> best;
  // One key is reused through the loops, so its strings can keep their storage between refs.
  AgentSessionKey key;
  for (const WorkspaceThread* thread : found->threads->for_workspace(found->workspace->id, true))
    for (const auto& [binding, refs] : thread->agent_sessions)
      for (const auto& ref : refs) {
        key.first = ref.agent_id;
        key.second = ref.session_id;
        if (!wanted.contains(key)) continue;
        // Indexing adds a null entry for a new key, which the next line fills at once, so the copy
        // loop at the end never meets a null.
        const WorkspaceThread*& held = best[key];
        if (!held || thread->updated_at >= held->updated_at) held = thread;
      }
  // Whole threads are copied only for the winners, after the walk has settled them.
  for (const auto& [k, thread] : best) out.emplace(k, *thread);
  co_return out;
}

// Collects the sessions of agents listed inside the threads, which list_resumable_agent_sessions
// then leaves out. Agents without a session id yet are skipped, and closed threads count too.
asio::awaitable<Result<std::set<std::string>>> WorkspaceThreadManager::subagent_session_ids_for_agent_workspace(
    std::string_view agent_id, std::filesystem::path cwd) const {
  std::set<std::string> ids;
  auto found = co_await directory_threads(cwd);
  if (!found) co_return Failure(found.error());
  if (!found->workspace) co_return ids;
  for (const WorkspaceThread* thread : found->threads->for_workspace(found->workspace->id, true))
    for (const auto& [id, agent] : thread->agents)
      if (agent.agent_id == agent_id && agent.session_id) ids.insert(*agent.session_id);
  co_return ids;
}

// A binding filed with an empty list of sessions does not count as observed. The set merges
// several profiles of one agent into a single id.
asio::awaitable<Result<std::set<std::string>>> WorkspaceThreadManager::observed_session_agent_ids_for_workspace(
    std::filesystem::path cwd) const {
  std::set<std::string> ids;
  auto found = co_await directory_threads(cwd);
  if (!found) co_return Failure(found.error());
  if (!found->workspace) co_return ids;
  for (const WorkspaceThread* thread : found->threads->for_workspace(found->workspace->id, true))
    for (const auto& [binding, refs] : thread->agent_sessions)
      if (!refs.empty()) ids.insert(binding.agent_id);
  co_return ids;
}

asio::awaitable<Result<std::vector<LaunchSession>>> WorkspaceThreadManager::list_resumable_agent_sessions(
    std::string agent_id, std::filesystem::path cwd, std::size_t limit, bool include_archived) const {
  const auto normal = normalize_workspace_cwd(cwd);
  // This lookup takes only a view of agent_id, so the string is not moved away until the listing
  // below, after the lookup has finished.
  auto excluding = subagent_session_ids_for_agent_workspace(agent_id, normal);
  auto excluded = co_await std::move(excluding);
  if (!excluded) co_return Failure(excluded.error());
  // Asks for everything, because the subagent sessions are removed afterwards: with a limit of 2
  // and sessions S, A, B, where S belongs to a subagent, the result must be A, B and not just A.
  auto listing = list_native_sessions(std::move(agent_id), normal, kNoLimit, include_archived);
  auto listed = co_await std::move(listing);
  if (!listed) co_return Failure(listed.error());
  std::vector<LaunchSession> out;
  for (auto& session : *listed) {
    if (out.size() >= limit) break;
    if (!excluded->empty() && excluded->contains(session.session_id)) continue;
    out.push_back(std::move(session));
  }
  co_return out;
}

// ---- taking over a session ----

asio::awaitable<Result<std::string>> WorkspaceThreadManager::resolve_external_session_id(
    const ThreadProjection& threads, const WorkspaceRecord& workspace, const std::filesystem::path& cwd,
    const HostBinding& alias, std::string query) const {
  // Surrounding space does not count. A blank query succeeds with an empty id rather than failing
  // here.
  const std::string trimmed(unicode::trim(query));
  if (trimmed.empty()) co_return std::string();
  auto recorded = resolve_thread_session_alias(threads, workspace, alias, trimmed);
  if (!recorded) co_return Failure(recorded.error());
  // What the threads have recorded wins; the native store is asked only if the logs give no match,
  // and an ambiguity in the logs is not settled by asking it.
  if (*recorded) co_return std::move(**recorded);
  auto op = list_native_sessions(alias.agent_id, cwd, kNoLimit, false);
  auto listed = co_await std::move(op);
  if (!listed) co_return Failure(listed.error());
  std::vector<std::string> ids;
  for (auto& session : *listed)
    if (session_id_matches(session.session_id, trimmed)) ids.push_back(std::move(session.session_id));
  auto native = unique_session_match(std::move(ids), trimmed);
  if (!native) co_return Failure(native.error());
  if (*native) co_return std::move(**native);
  // An unmatched query is handed back as it stands, so the result is no proof that the session
  // exists; prepare_external_session_thread checks that.
  co_return trimmed;
}

// Resolves everything needed for taking over a session without writing to the thread log.
// Registering the workspace is the one lasting step, and it stays even if the session is not found
// later.
asio::awaitable<Result<PreparedExternalSessionThread>> WorkspaceThreadManager::prepare_external_session_thread(
    std::string agent_id, std::string query, std::filesystem::path cwd, std::optional<std::string> profile_id) {
  auto registering = ensure_workspace_for_cwd(std::move(cwd));
  auto workspace = co_await std::move(registering);
  if (!workspace) co_return Failure(workspace.error());
  // The registered path is used from here on, as cwd has been moved away. It is copied because the
  // workspace record itself is moved into the result.
  const std::filesystem::path dir = workspace->cwd;
  auto loaded = co_await shared_threads();
  if (!loaded) co_return Failure(loaded.error());
  // Refers into the projection that loaded keeps alive in the coroutine frame, so it stays valid
  // across the awaits below.
  const ThreadProjection& threads = **loaded;

  const auto requested = normalize_optional_launch_profile_id(profile_id);
  const auto launch_default = launch_setting_profile_for_agent(agent_id);
  // This binding only steers the search for the id. The final host is built later, once the
  // session's own profile is known.
  const HostBinding alias{agent_id, requested ? requested : launch_default};
  auto resolving = resolve_external_session_id(threads, *workspace, dir, alias, std::move(query));
  auto session_id = co_await std::move(resolving);
  if (!session_id) co_return Failure(session_id.error());

  // The order is the requested profile, then the one recorded for the session, then the launch
  // default. With default D and a session recorded under Q, no request gives Q, while a request
  // for R gives R.
  std::optional<std::string> profile = requested;
  if (!profile) {
    auto looking = profile_id_for_agent_session(threads, *workspace, dir, agent_id, *session_id);
    auto recorded = co_await std::move(looking);
    if (!recorded) co_return Failure(recorded.error());
    profile = *recorded ? std::move(*recorded) : launch_default;
  }
  HostBinding host{agent_id, profile};

  // The first open thread that holds the session is reused. A closed one is not taken over, but it
  // does prove that the session is known.
  std::optional<WorkspaceThread> thread;
  bool recorded_anywhere = false;
  for (const WorkspaceThread* candidate : threads.for_workspace(workspace->id, true)) {
    if (!holds_session(*candidate, agent_id, *session_id)) continue;
    recorded_anywhere = true;
    if (!candidate->closed) {
      thread = *candidate;
      break;
    }
  }
  // No thread knows the session, so the native list must confirm it; this catches a mistyped query
  // that was passed through unresolved. Archived sessions are not in that list and count as not
  // found.
  if (!thread && !recorded_anywhere) {
    auto op = list_native_sessions(agent_id, dir, kNoLimit, false);
    auto listed = co_await std::move(op);
    if (!listed) co_return Failure(listed.error());
    const bool listed_here =
        std::ranges::any_of(*listed, [&](const LaunchSession& s) { return s.session_id == *session_id; });
    if (!listed_here)
      co_return failure(Error("session '" + *session_id + "' was not found for agent '" + agent_id + "' in workspace " +
                              unicode::from_utf8_lossy(dir.string())));
  }
  // Either only closed threads hold the session or it is known just natively. The new record is
  // not persisted until ensure_external_session_thread runs.
  if (!thread) thread = new_thread_record_with_host(workspace->id, std::nullopt, host);
  co_return PreparedExternalSessionThread{std::move(*workspace),  std::move(host),    std::move(agent_id),
                                          std::move(*session_id), std::move(*thread), std::move(profile)};
}

// Writes just what the log lacks, so taking over a session that its thread already holds under the
// same host adds no host or session event. The events are appended one by one, and those written
// before a failure remain.
asio::awaitable<Result<WorkspaceThread>> WorkspaceThreadManager::ensure_external_session_thread(
    PreparedExternalSessionThread prepared) {
  // A reference into the by-value parameter, which lives in the coroutine frame until the end.
  const WorkspaceThread& thread = prepared.thread;
  auto persisting = ensure_thread_persisted(thread);
  auto persisted = co_await std::move(persisting);
  if (!persisted) co_return Failure(persisted.error());
  // A reused thread may have been running another agent or profile, so its host is switched before
  // the session is recorded.
  if (thread.host_binding != prepared.host_binding) {
    auto op = append_with_context(threads_, thread_cache_, ThreadEvent::host_changed(thread.id, prepared.host_binding),
                                  "append external session host binding");
    auto appended = co_await std::move(op);
    if (!appended) co_return Failure(appended.error());
    notify_change();
  }
  // Asks about this binding and not just the session id, so a session known only under another
  // profile is recorded again under the new one.
  if (!thread.has_agent_session(prepared.host_binding, prepared.session_id)) {
    auto op = append_with_context(
        threads_, thread_cache_,
        ThreadEvent::agent_session_observed(thread.id, prepared.agent_id, prepared.profile_id, prepared.session_id),
        "append external session");
    auto appended = co_await std::move(op);
    if (!appended) co_return Failure(appended.error());
    notify_change();
  }
  // The prepared copy lacks the events just appended, so the thread is read again for the caller.
  auto found = co_await this->thread(thread.id);
  if (!found) co_return Failure(found.error());
  if (!*found) co_return failure(Error("thread " + thread.id.text() + " not found after external session attach"));
  co_return std::move(**found);
}

// Session and thread are settled before the route is touched, so an unknown or ambiguous session
// leaves the current conversation attached.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::attach_external_session(
    const RouteKey& route, std::string agent_id, std::string query, std::filesystem::path cwd,
    std::optional<std::string> profile_id) {
  auto preparing =
      prepare_external_session_thread(std::move(agent_id), std::move(query), std::move(cwd), std::move(profile_id));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return Failure(prepared.error());
  auto ensuring = ensure_external_session_thread(std::move(*prepared));
  auto thread = co_await std::move(ensuring);
  if (!thread) co_return Failure(thread.error());
  auto current = co_await current_attachment(route);
  if (!current) co_return Failure(current.error());
  // The old attachment is ended explicitly before the new one is written, even if both name the
  // same thread. If attaching then fails, the route stays detached.
  if (*current) {
    auto detached = co_await detach_route(route);
    if (!detached) co_return Failure(detached.error());
  }
  auto attaching = attach_route(route, thread->workspace_id, thread->id);
  auto attached = co_await std::move(attaching);
  if (!attached) co_return Failure(attached.error());
  auto op = runtime_from_thread(std::move(*thread));
  auto runtime = co_await std::move(op);
  co_return runtime;
}

// Like attach_external_session, but the route comes from the chosen thread instead of the caller,
// and no detach is written first.
asio::awaitable<Result<std::shared_ptr<ThreadRuntime>>> WorkspaceThreadManager::attach_external_session_to_web_thread(
    std::string agent_id, std::string query, std::filesystem::path cwd, std::optional<std::string> profile_id) {
  auto preparing =
      prepare_external_session_thread(std::move(agent_id), std::move(query), std::move(cwd), std::move(profile_id));
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return Failure(prepared.error());
  // Must come before prepared is moved into the next step. The id stays the same there, for a new
  // thread as well as a reused one.
  RouteKey route = web_route_for_thread(prepared->thread.id);
  auto ensuring = ensure_external_session_thread(std::move(*prepared));
  auto thread = co_await std::move(ensuring);
  if (!thread) co_return Failure(thread.error());
  auto attaching = attach_route(std::move(route), thread->workspace_id, thread->id);
  auto attached = co_await std::move(attaching);
  if (!attached) co_return Failure(attached.error());
  // The record is moved only now, since attaching the route still needed its ids.
  auto op = runtime_from_thread(std::move(*thread));
  auto runtime = co_await std::move(op);
  co_return runtime;
}

}  // namespace common::workspace::manager
