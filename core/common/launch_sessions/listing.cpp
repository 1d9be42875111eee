/*
 * Builds session lists for one agent along two paths. The blocking path calls the agent's reader
 * directly, appends the observed records as entries of their own and cuts the whole list to the
 * limit. The coroutine path reads the stores in a race against a timer, takes just profile ids
 * from the observed records and counts the limit for each workspace. Both apply the archive flags
 * first, then sort, then remove repeated ids, since that last step keeps the first entry it meets.
 * The helpers below them shape titles and keys, walk folders and read files within size bounds.
 */
#include "common/launch_sessions/listing.hpp"

#include "common/blocking.hpp"
#include "common/cancellation.hpp"
#include "common/launch_sessions/archive.hpp"
#include "common/launch_sessions/claude.hpp"
#include "common/launch_sessions/codex.hpp"
#include "common/launch_sessions/cursor.hpp"
#include "common/launch_sessions/gemini.hpp"
#include "common/launch_sessions/observed.hpp"
#include "common/launch_sessions/opencode.hpp"
#include "common/launch_sessions/pi.hpp"
#include "common/launch_sessions/qwen.hpp"
#include "common/resources/agents.hpp"
#include "common/unicode.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <utility>
#include <variant>

namespace common::launch_sessions {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// One decoded character: its code point and its length in bytes. Only
// called on valid UTF-8.
std::pair<char32_t, std::size_t> decode(std::string_view text, std::size_t at) {
  // The lead byte alone gives the length, so a continuation byte at `at` would be misread; callers
  // step from character to character starting at 0.
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The mask drops the length bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C3 A9 gives 3 from the lead, then 3 << 6 | 0x29 = 0xE9.
  char32_t cp = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length && at + i < text.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
  return {cp, std::min(length, text.size() - at)};
}

// The byte length of the first `count` characters of valid UTF-8.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
  // Stops on a character boundary, or at the end when the text is shorter. For "aéb" and a count
  // of 2 the steps are 1 and 2 bytes, so the result is 3.
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) at += decode(text, at).second;
  return at;
}

// The limit here covers the whole list, whatever the workspaces; finalize_workspace_sessions
// counts it for each workspace instead.
void finalize_sessions(std::vector<LaunchSession>& sessions, std::size_t limit) {
  // Sorting has to precede de-duplication so that the newest entry of an id survives. The sort is
  // stable, so among equal times the order of arrival decides.
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const LaunchSession& a, const LaunchSession& b) { return a.updated_at > b.updated_at; });
  dedupe_by_session_id(sessions);
  if (sessions.size() > limit) sessions.resize(limit);
}

// An open descriptor, closed on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice, and the second close could hit an unrelated file
  // that had been given the number since.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A regular file opened for reading. O_NONBLOCK keeps a FIFO or a device
// under a session's name from holding the listing; the type is checked on
// the opened descriptor, so a swap after a check cannot slip one in.
std::optional<std::pair<int, off_t>> open_regular(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from programs this process starts, and O_NOCTTY keeps a
  // terminal under that name from becoming the controlling terminal.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // The descriptor passes to the caller as a bare number and must be put in an Fd before any early
  // return. The size is the one at opening; the file can still grow or shrink afterwards.
  return std::pair{fd, st.st_size};
}

// Returns what read gives: a count that may be below `length`, 0 at the end of the file, or a
// negative value on error. A call interrupted by a signal is repeated, so callers need not treat
// that as a failure.
ssize_t read_some(int fd, char* into, std::size_t length) {
  for (;;) {
    const ssize_t n = ::read(fd, into, length);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

}  // namespace

// ---- dispatch and listings ----

std::vector<LaunchSession> raw_sessions_for_agent_workspace(std::string_view agent_id, const fs::path& workspace,
                                                            bool include_archived) {
  // Only the codex reader is told whether archived sessions are wanted; for the others the choice
  // takes effect later, in apply_archive_flags.
  if (agent_id == "pi") return pi::sessions(workspace);
  if (agent_id == "codex") return codex::sessions(workspace, include_archived);
  if (agent_id == "claude") return claude::sessions(workspace);
  if (agent_id == "cursor") return cursor::sessions(workspace);
  if (agent_id == "gemini") return gemini::sessions(workspace);
  if (agent_id == "opencode") return opencode::sessions_for_workspaces({workspace});
  if (agent_id == "hm-agent") return hm_agent::sessions(workspace);
  if (agent_id == "qwen-code") return qwen::sessions(workspace);
  return {};
}

std::string canonical_agent_id(std::string_view agent_id) {
  if (const auto* entry = resources::agent_by_alias(agent_id)) return entry->id;
  return std::string(agent_id);
}

std::vector<LaunchSession> list_for_agent_workspace_with_archived(std::string_view agent_id, const fs::path& workspace,
                                                                  std::size_t limit, bool include_archived) {
  // The reader is chosen by the id as passed, while the observed records are looked up under the
  // catalog id and the normalized workspace key.
  auto sessions = raw_sessions_for_agent_workspace(agent_id, workspace, include_archived);
  auto observed = observed_sessions_for_agent_workspace(canonical_agent_id(agent_id), workspace_key(workspace));
  // Observed entries go behind the native ones, so with equal session id and equal time the stable
  // sort leaves the native entry in front and de-duplication keeps it.
  std::move(observed.begin(), observed.end(), std::back_inserter(sessions));
  apply_archive_flags(agent_id, sessions, include_archived);
  finalize_sessions(sessions, limit);
  return sessions;
}

std::optional<LaunchSession> latest_for_agent_workspace(std::string_view agent_id, const fs::path& workspace) {
  // The limit of 1 is applied after archived sessions are dropped, so an archived newest session
  // does not hide the next one.
  auto sessions = list_for_agent_workspace_with_archived(agent_id, workspace, 1, false);
  if (sessions.empty()) return std::nullopt;
  return std::move(sessions.front());
}

namespace {

asio::awaitable<std::vector<LaunchSession>> read_stores(std::string agent_id, std::vector<fs::path> workspaces,
                                                        bool include_archived) {
  if (agent_id == "codex") {
    auto reading = codex::sessions_for_workspaces_async(std::move(workspaces), include_archived);
    auto found = co_await std::move(reading);
    co_return found;
  }
  // The job owns copies of its inputs because it can still be running after the timer has won and
  // this coroutine is gone; references into the coroutine frame would then dangle.
  auto job = [agent_id, workspaces, include_archived] {
    // This reader takes all workspaces in one call; the others are called once for each workspace
    // and their results joined in the order of `workspaces`.
    if (agent_id == "opencode") return opencode::sessions_for_workspaces(workspaces);
    std::vector<LaunchSession> out;
    for (const auto& workspace : workspaces) {
      auto found = raw_sessions_for_agent_workspace(agent_id, workspace, include_archived);
      std::move(found.begin(), found.end(), std::back_inserter(out));
    }
    return out;
  };
  auto running = blocking::run_outside(std::move(job));
  auto found = co_await std::move(running);
  co_return found;
}

asio::awaitable<std::vector<LaunchSession>> time_is_up() {
  auto ex = co_await asio::this_coro::executor;
  // A steady timer is not affected by changes to the system clock. When the read finishes first,
  // the race cancels this wait.
  asio::steady_timer timer(ex, kStoreListingLimit);
  co_await timer.async_wait(asio::use_awaitable);
  // The empty list has the same type as a real listing, which lets the caller of the race treat
  // both outcomes alike.
  co_return std::vector<LaunchSession>();
}

asio::awaitable<std::vector<LaunchSession>> read_stores_in_time(std::string agent_id, std::vector<fs::path> workspaces,
                                                                bool include_archived) {
  using namespace asio::experimental::awaitable_operators;
  auto race = read_stores(std::move(agent_id), std::move(workspaces), include_archived) || time_is_up();
  auto won = co_await std::move(race);
  // The race yields a variant with one alternative for each side. Both hold the same vector type,
  // so a single visitor moves out whichever finished first.
  co_return std::visit([](auto& found) { return std::move(found); }, won);
}

}  // namespace

asio::awaitable<std::vector<LaunchSession>> native_sessions_for_agent_workspaces_async(std::string agent_id,
                                                                                       std::vector<fs::path> workspaces,
                                                                                       bool include_archived) {
  std::vector<LaunchSession> sessions;
  try {
    // A store that does not answer in time lists nothing; its read runs on
    // alone on its lane, and what it gives then is dropped.
    auto reading = common::serially(read_stores_in_time(std::move(agent_id), std::move(workspaces), include_archived));
    sessions = co_await std::move(reading);
  } catch (const boost::system::system_error& e) {
    // The caller's own cancellation goes on up.
    if (e.code() == asio::error::operation_aborted) throw;
    // Any other system error is treated as a store without sessions, so callers see an empty list
    // and no exception.
    sessions.clear();
  } catch (const std::exception&) {
    // A job that ended abnormally lists nothing, as an unreadable store would.
    sessions.clear();
  }
  co_return sessions;
}

asio::awaitable<std::vector<LaunchSession>> list_native_for_agent_workspaces_with_archived_async(
    std::string agent_id, std::vector<fs::path> workspaces, std::size_t limit, bool include_archived) {
  // The agent id and the workspaces are passed as copies because the merge below needs them again.
  auto reading = native_sessions_for_agent_workspaces_async(agent_id, workspaces, include_archived);
  auto native = co_await std::move(reading);
  // The observed store and the archive are small files, read under their
  // locks; they too stay off the runtime's threads.
  auto merge = [agent_id, workspaces = std::move(workspaces), native = std::move(native), limit,
                include_archived]() mutable {
    // Profile ids are filled in before the list is finalized, as `native` is moved away by the
    // next call. The lambda is mutable for both steps.
    apply_observed_profile_ids(agent_id, workspaces, native);
    return finalize_workspace_sessions(agent_id, std::move(native), limit, include_archived);
  };
  auto merging = blocking::run(std::move(merge));
  auto merged = co_await std::move(merging);
  co_return merged;
}

asio::awaitable<std::vector<LaunchSession>> list_native_for_agent_workspace_with_archived_async(std::string agent_id,
                                                                                                fs::path workspace,
                                                                                                std::size_t limit,
                                                                                                bool include_archived) {
  std::vector<fs::path> workspaces{std::move(workspace)};
  auto listing = list_native_for_agent_workspaces_with_archived_async(std::move(agent_id), std::move(workspaces), limit,
                                                                      include_archived);
  auto listed = co_await std::move(listing);
  co_return listed;
}

asio::awaitable<std::optional<std::uint64_t>> native_session_updated_at(std::string agent_id, fs::path workspace,
                                                                        std::string session_id) {
  // No limit, and archived sessions included: either cut could drop the wanted session before the
  // search below reaches it.
  auto listing =
      list_native_for_agent_workspace_with_archived_async(std::move(agent_id), std::move(workspace), kNoLimit, true);
  auto sessions = co_await std::move(listing);
  // None means that the session was not listed; a value of 0 means that it was found but its time
  // is unknown.
  for (const auto& session : sessions)
    if (session.session_id == session_id) co_return session.updated_at;
  co_return std::nullopt;
}

std::vector<LaunchSession> finalize_workspace_sessions(std::string_view agent_id, std::vector<LaunchSession> sessions,
                                                       std::size_t limit, bool include_archived) {
  // Archived sessions go before the counting, so when they are not wanted they use up no place
  // under the limit.
  apply_archive_flags(agent_id, sessions, include_archived);
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const LaunchSession& a, const LaunchSession& b) { return a.updated_at > b.updated_at; });
  dedupe_by_session_id(sessions);
  std::map<std::string, std::size_t> counts;
  // The list is newest first, so each workspace keeps its newest entries. With a limit of 2 the
  // entries of one workspace see counts 0, 1, 2 and the third is erased; a limit of 0 erases all.
  // The map is captured by reference, so copies of the predicate share one count.
  std::erase_if(sessions, [&](const LaunchSession& s) { return counts[s.workspace]++ >= limit; });
  return sessions;
}

void apply_archive_flags(std::string_view agent_id, std::vector<LaunchSession>& sessions, bool include_archived) {
  const auto archived = archive::archived_session_ids(agent_id);
  // With no archived id for the agent the list is left as it is, including entries whose reader
  // had already set the flag.
  if (archived.empty()) return;
  for (auto& session : sessions)
    if (archived.contains(session.session_id)) session.archived = true;
  // Tests the flag and not the id set, so entries marked earlier by a reader are dropped too.
  if (!include_archived) std::erase_if(sessions, [](const LaunchSession& s) { return s.archived; });
}

void dedupe_by_session_id(std::vector<LaunchSession>& sessions) {
  std::set<std::string> seen;
  // Keeps the first entry of each id and the order of the rest, so callers sort beforehand. Ids
  // are compared across workspaces: one id listed under two of them stays only under the one that
  // comes first.
  std::erase_if(sessions, [&](const LaunchSession& s) { return !seen.insert(s.session_id).second; });
}

// ---- titles and keys ----

std::optional<std::string> clean_title(std::string_view text) {
  // Runs of blanks, line breaks included, become one space: "  Fix\n the bug " gives "Fix the
  // bug".
  std::string joined;
  for (auto word : unicode::split_white_space(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (joined.empty()) return std::nullopt;
  // The longest markup tested has 16 bytes, so a 32-byte copy is enough. Lowering touches ASCII
  // letters only, and the title itself keeps its case.
  std::string lower = joined.substr(0, 32);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  for (std::string_view markup : {"<command-name>", "<local-command", "<system-reminder"})
    if (std::string_view(lower).starts_with(markup)) return std::nullopt;
  // Stored titles come from other programs: a broken byte must not be cut
  // into, so the text is made valid first.
  if (!unicode::is_valid_utf8(joined)) joined = unicode::from_utf8_lossy(joined);
  // The limit counts characters, not bytes: 72 two-byte characters keep all 144 bytes.
  joined.resize(prefix_bytes(joined, 72));
  return joined;
}

std::string short_id(std::string_view session_id) {
  // Validity comes first because prefix_bytes decodes the text. An id with fewer than 8 characters
  // is returned whole.
  const std::string valid =
      unicode::is_valid_utf8(session_id) ? std::string(session_id) : unicode::from_utf8_lossy(session_id);
  return valid.substr(0, prefix_bytes(valid, 8));
}

std::string fallback_title(const fs::path& workspace, std::string_view session_id) {
  std::string name = "Session";
  // A path that ends in "/" has an empty filename and falls back to "Session", as does a folder
  // name that is not valid UTF-8. "/work/demo" with the id "0123456789" gives "demo 01234567".
  const std::string last = workspace.filename().native();
  if (!last.empty() && unicode::is_valid_utf8(last)) name = last;
  return name + " " + short_id(session_id);
}

// The returned view points into `message`, so it is valid only while that value lives unchanged.
std::optional<std::string_view> message_text(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto first_item = [](const Json& items) -> std::optional<std::string_view> {
    if (!items.is_array()) return std::nullopt;
    for (const auto& item : items) {
      if (!item.is_object()) continue;
      // Within one item "text" wins over "data", but an earlier item with only "data" wins over a
      // later one with "text". Items that are not objects, or have neither as a string, are passed
      // over.
      for (const char* key : {"text", "data"})
        if (auto found = item.find(key); found != item.end() && found->is_string())
          return std::string_view(found->get_ref<const std::string&>());
    }
    return std::nullopt;
  };
  if (auto content = message.find("content"); content != message.end()) {
    if (content->is_string()) return std::string_view(content->get_ref<const std::string&>());
    // A "content" array without usable text does not end the search; "parts" is still tried.
    if (auto text = first_item(*content)) return text;
  }
  if (auto parts = message.find("parts"); parts != message.end()) return first_item(*parts);
  return std::nullopt;
}

std::string workspace_key(const fs::path& workspace) {
  const std::string text = unicode::from_utf8_lossy(workspace.native());
  // Blanks are trimmed first, since one after the last slash would shield it from the loop below.
  // "/work/demo/ " becomes "/work/demo", and "/" stays "/".
  std::string_view key = unicode::trim(text);
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.remove_suffix(1);
  return std::string(key);
}

std::string dash_encoded_cwd(const fs::path& path) {
  // Broken bytes are replaced first because decode needs valid UTF-8. "/home/é1" gives "-home--1":
  // one dash for each slash and one for the two-byte letter.
  const std::string text = unicode::from_utf8_lossy(path.native());
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto [cp, length] = decode(text, at);
    at += length;
    const bool ascii_alnum = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
    if (ascii_alnum) out += static_cast<char>(cp);
    else out += cp > 0xFFFF ? "--" : "-";
  }
  return out;
}

std::uint64_t modified_secs(const fs::path& path) {
  struct stat st {};
  // A time before 1970 also gives 0, which keeps the cast to unsigned from turning it into a huge
  // value that would sort as newest.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

void walk_files(const fs::path& root, const std::function<void(const fs::path&)>& visitor) {
  std::set<std::pair<dev_t, ino_t>> entered;
  std::vector<fs::path> pending{root};
  auto enter = [&](const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    // A folder is recorded when it is queued, not when it is walked, so two links to it cannot
    // queue it twice. Files are not recorded and may be visited once for each path that leads to
    // them.
    return entered.insert({st.st_dev, st.st_ino}).second;
  };
  if (!enter(root)) return;
  // Folders found are walked at once, depth first, in listing order.
  std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
    // An error ends the listing of this folder only; files already visited count and queued
    // folders are still walked.
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      const fs::path path = it->path();
      std::error_code type_ec;
      if (fs::is_directory(path, type_ec)) {
        if (enter(path)) pending.push_back(path);
      } else {
        // Everything that is not a folder arrives here, dangling links and FIFOs included, so the
        // visitor must not assume a regular file.
        visitor(path);
      }
    }
  };
  // Iterative: a deep tree cannot exhaust the stack. Children are taken
  // before later siblings by walking the newest-pushed folder first within
  // each level's order.
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    const std::size_t mark = pending.size();
    walk(dir);
    // Only the folders just added are reversed. With a and b found in that order the stack ends b,
    // a, so a is taken next, and its own subfolders go on top of b.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(mark), pending.end());
  }
}

// ---- bounded reads ----

std::optional<std::string> read_store_file(const fs::path& path) {
  auto opened = open_regular(path);
  if (!opened) return std::nullopt;
  Fd fd(opened->first);
  // The size known at opening rejects an oversized file before anything is read; a file of exactly
  // kMaxFileBytes passes.
  if (opened->second < 0 || static_cast<std::uint64_t>(opened->second) > kMaxFileBytes) return std::nullopt;
  std::string out;
  char buffer[8192];
  for (;;) {
    const ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    // The bound is checked again during the read because the file may have grown since it was
    // opened.
    if (out.size() + static_cast<std::size_t>(n) > kMaxFileBytes) return std::nullopt;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::string> read_first_line(const fs::path& path) {
  std::optional<std::string> first;
  // The line is copied because the view ends with the callback, and returning false stops the read
  // there. An empty file gives none, while a file that begins with a line feed gives an empty
  // string.
  for_each_line(path, [&](std::string_view line) {
    first = std::string(line);
    return false;
  });
  return first;
}

bool for_each_line(const fs::path& path, const std::function<bool(std::string_view)>& line) {
  auto opened = open_regular(path);
  if (!opened) return false;
  Fd fd(opened->first);
  // Holds the part of a line that earlier reads brought in. If one read ends in "ab\ncd" and the
  // next brings "ef\n", the lines are "ab" and "cdef".
  std::string pending;
  std::size_t total = 0;
  char buffer[8192];
  auto emit = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    return line(text);
  };
  for (;;) {
    const ssize_t n = read_some(fd.get(), buffer, sizeof buffer);
    // A read error ends the loop just as the end of the file does, and the result is still true.
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    // Tested before the chunk is split, so no line completed by the chunk that crosses the bound
    // is passed on.
    if (total > kMaxFileBytes) return true;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        chunk = {};
      } else {
        pending.append(chunk.substr(0, lf));
        chunk.remove_prefix(lf + 1);
        // The length is checked before the callback, with a carriage return still counted, so a
        // line over the bound is never passed on.
        if (pending.size() > kMaxLineBytes || !emit(pending)) return true;
        pending.clear();
      }
      // Also bounds a line whose end has not been seen, so a file without line feeds cannot fill
      // memory up to the file limit.
      if (pending.size() > kMaxLineBytes) return true;
    }
  }
  // The last line may lack a line feed. Nothing follows it, so the callback's answer is not
  // needed.
  if (!pending.empty()) emit(pending);
  return true;
}

std::optional<std::string> read_chunk(const fs::path& path, std::size_t length, bool from_end) {
  auto opened = open_regular(path);
  if (!opened) return std::nullopt;
  Fd fd(opened->first);
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(opened->second, 0));
  // With 100 bytes and a length of 30, reading from the end starts at 70; with 20 bytes it starts
  // at 0. A start inside the file can fall in the middle of a line or a character, which the
  // caller has to expect.
  const std::uint64_t start = from_end && size > length ? size - length : 0;
  if (::lseek(fd.get(), static_cast<off_t>(start), SEEK_SET) < 0) return std::nullopt;
  std::string out;
  char buffer[8192];
  // One read may return less than asked, so the loop goes on until `length` bytes or the end of
  // the file; a file that grows meanwhile cannot exceed `length`.
  while (out.size() < length) {
    const ssize_t n = read_some(fd.get(), buffer, std::min(sizeof buffer, length - out.size()));
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace common::launch_sessions
