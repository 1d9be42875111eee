/*
 * Keeps the detected agents in a JSON file in the data folder. Reading goes from
 * read_detected_agents through a size-limited file read and a UTF-8 check to the record readers,
 * and an Error on the way means "no file" to the caller. Writing builds the whole text before it
 * touches the disk. update_detected_agents joins the two under a lock file; write_detected_agents
 * takes no lock itself, so a read followed by a write belongs inside update_detected_agents. Time
 * stamps can exceed 64 bits and therefore bypass the JSON number types in both directions.
 */
#include "common/agent_detection/records.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_replace.hpp"
#include "common/json_text.hpp"
#include "common/quote.hpp"
#include "common/unicode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace common::agent_detection {

namespace fs = std::filesystem;
using record::Fields;
using record::ObjectWriter;
using record::Value;

namespace {

// The detection file's text, or nothing when no regular file of at most
// kDetectionFileLimit bytes is there. Opened without a wait: a FIFO put in
// its place is refused rather than waited on by every launch that reads it.
std::optional<std::string> read_detection_text(const fs::path& path) {
  // O_NOCTTY keeps a terminal found at this path from becoming the process's controlling one, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  // The open descriptor is examined, not the path, so the file checked is the file read even if
  // the path is replaced in between.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= kDetectionFileLimit) {
    std::string out;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Only a read that reaches the end sets the result. After a read error or too many bytes
        // it stays empty, so a partial text is never returned.
        if (n == 0) text = std::move(out);
        break;
      }
      out.append(buffer, static_cast<std::size_t>(n));
      // The file may have grown since fstat, so the limit is checked again on what was really
      // read.
      if (out.size() > kDetectionFileLimit) break;
    }
  }
  ::close(fd);
  return text;
}

// The bytes of the number that starts at `start` in `text`.
std::string_view number_text(std::string_view text, json_text::Pos start) {
  size_t offset = 0;
  for (uint32_t line = 1; line < start.line; ++line) offset = text.find('\n', offset) + 1;
  offset += start.column - 1;
  size_t end = text.find_first_not_of("-+.eE0123456789", offset);
  return text.substr(offset, end == std::string_view::npos ? std::string_view::npos : end - offset);
}

// A time stamp keeps every digit: JSON readers turn integers beyond 64 bits
// into floating point, so those are taken from the text itself.
UnixMillis read_millis(const Value& v, std::string_view text) {
  const json_text::Node& node = v.node();
  if (node.kind == json_text::Node::Kind::UInt) return node.uint_value;
  // A line of 0 means the node has no place in the text to go back to. 18446744073709551616, one
  // more than 64 bits hold, arrives here as Float and is read digit by digit. "1.5" and "1e3" are
  // not all digits and end as a type error; digits too large even for UnixMillis are a value
  // error.
  if (node.kind == json_text::Node::Kind::Float && node.start.line > 0) {
    std::string_view digits = number_text(text, node.start);
    if (digits.find_first_not_of("0123456789") == std::string_view::npos) {
      if (auto value = unix_millis_from_digits(digits)) return *value;
      v.fail_value("u128");
    }
  }
  if (node.kind == json_text::Node::Kind::Int) v.fail_value("u128");
  v.fail_type("u128");
}

// The outer object is put together by hand so that the time stamp is written with all its digits.
// The platform goes through json::compact to be quoted and escaped. A new field must be added to
// both forms and to detection_file_from_text.
std::string file_text(const AgentDetectionFile& file, bool pretty) {
  const Json agents = record::write(file.agents);
  const std::string platform = json::compact(Json(file.platform));
  if (!pretty) {
    return "{\"schemaVersion\":" + std::to_string(file.schema_version) + ",\"platform\":" + platform +
           ",\"scannedAtUnixMs\":" + to_string(file.scanned_at_unix_ms) + ",\"agents\":" + json::compact(agents) + "}";
  }
  // The agents object one level deeper; JSON strings hold no raw line feed.
  std::string nested;
  for (char c : json::pretty(agents)) {
    nested.push_back(c);
    if (c == '\n') nested += "  ";
  }
  return "{\n  \"schemaVersion\": " + std::to_string(file.schema_version) + ",\n  \"platform\": " + platform +
         ",\n  \"scannedAtUnixMs\": " + to_string(file.scanned_at_unix_ms) + ",\n  \"agents\": " + nested + "\n}";
}

}  // namespace

std::string to_string(UnixMillis value) {
  // The loop below would leave zero as an empty text. It takes digits from the end and puts each
  // in front: 407 grows as "7", "07", "407".
  if (value == 0) return "0";
  std::string digits;
  for (; value > 0; value /= 10) digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
  return digits;
}

std::optional<UnixMillis> unix_millis_from_digits(std::string_view digits) {
  // One spelling per number: "0" is accepted, but "007" and the empty text are not.
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  constexpr UnixMillis kMax = ~UnixMillis{0};
  UnixMillis value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<unsigned>(c - '0');
    // Tested before multiplying, since an unsigned overflow would wrap silently. With a maximum of
    // 255, value 25 and digit 5 pass, as (255 - 5) / 10 = 25, while digit 6 is refused, as (255 -
    // 6) / 10 = 24.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool system_choosable(const AgentCandidate& candidate) {
  // Any other source kind counts as a system one, including kinds this code does not know.
  return candidate.source != "npm_managed" && candidate.source != "app_bundled";
}

void read_record(const Value& v, AgentCandidate& out) {
  // The keys must match those in write_record below. The fields read with opt are the ones written
  // there with sparse.
  Fields("AgentCandidate")
      .no_array_form()
      .req("path", out.path)
      .opt("realpath", out.realpath)
      .opt("version", out.version)
      .req("source", out.source)
      .req("sourceLabel", out.source_label)
      .req("rank", out.rank)
      .req("isUserDefault", out.is_user_default)
      .opt("package", out.package)
      .read(v);
}

Json write_record(const AgentCandidate& in) {
  return ObjectWriter()
      .put("path", in.path)
      .sparse("realpath", in.realpath)
      .sparse("version", in.version)
      .put("source", in.source)
      .put("sourceLabel", in.source_label)
      .put("rank", in.rank)
      .put("isUserDefault", in.is_user_default)
      .sparse("package", in.package)
      .done();
}

void read_record(const Value& v, AgentDetection& out) {
  // The key "default" is a C++ keyword, hence the different field name default_candidate.
  Fields("AgentDetection")
      .no_array_form()
      .opt("default", out.default_candidate)
      .opt("systemSelected", out.system_selected)
      .opt("candidates", out.candidates)
      .read(v);
}

Json write_record(const AgentDetection& in) {
  return ObjectWriter()
      .put("default", in.default_candidate)
      .put("systemSelected", in.system_selected)
      .put("candidates", in.candidates)
      .done();
}

std::string detection_file_pretty(const AgentDetectionFile& file) { return file_text(file, true); }

std::string detection_file_compact(const AgentDetectionFile& file) { return file_text(file, false); }

AgentDetectionFile detection_file_from_text(std::string_view text) {
  const json_text::Node root = json_text::parse(text);
  AgentDetectionFile file;
  Fields("AgentDetectionFile")
      .no_array_form()
      .req("schemaVersion", file.schema_version)
      .req("platform", file.platform)
      .req_with("scannedAtUnixMs", [&](const Value& v) { file.scanned_at_unix_ms = read_millis(v, text); })
      .req("agents", file.agents)
      .read(Value(root, record::Source::Text));
  return file;
}

fs::path detected_agents_path() { return config::data_dir() / kDetectionFileName; }

std::optional<AgentDetectionFile> read_detected_agents() {
  try {
    const std::optional<std::string> text = read_detection_text(detected_agents_path());
    if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
    AgentDetectionFile file = detection_file_from_text(*text);
    // A file of another schema version or platform counts as absent, so the next
    // update_detected_agents starts from an empty record and writes over it.
    if (file.schema_version != kDetectionSchemaVersion || file.platform != kDetectionPlatform) return std::nullopt;
    return file;
  } catch (const Error&) {
    return std::nullopt;
  }
}

namespace {

void create_data_dir(const fs::path& dir) {
  try {
    file_replace::create_private_dirs(dir);
  } catch (...) {
    rethrow_with_context("create detected agents dir " + quoted(dir));
  }
}

}  // namespace

void write_detected_agents(const AgentDetectionFile& file) {
  const fs::path path = detected_agents_path();
  create_data_dir(path.parent_path());
  // The text is complete before the file is touched, so a failure to serialize leaves the old file
  // as it was.
  const std::string text = with_context("serialize detected agents", [&] { return detection_file_pretty(file); });
  try {
    file_replace::write_private(path, text);
  } catch (...) {
    rethrow_with_context("write " + quoted(path));
  }
}

fs::path detected_agents_lock_path() {
  // Appended, not joined from a temporary sum: g++ 12's optimiser warned of a
  // copy out of bounds (-Warray-bounds) in the inlined string addition.
  fs::path path = config::data_dir() / kDetectionFileName;
  // += extends the file name itself; /= would name an entry inside a folder called like the
  // detection file.
  path += ".lock";
  return path;
}

file_lock::ExclusiveFileLock lock_detected_agents() {
  const fs::path path = detected_agents_lock_path();
  // On a new home the data folder may not exist yet, and the lock file needs it.
  create_data_dir(path.parent_path());
  try {
    return file_lock::ExclusiveFileLock::acquire(path);
  } catch (...) {
    rethrow_with_context("lock " + quoted(path));
  }
}

AgentDetectionFile update_detected_agents(const std::function<void(AgentDetectionFile&)>& change) {
  // Held until the function returns, so it covers the read, the change and the write. Without it
  // two processes could start from the same state, and the later write would drop the other's
  // change.
  auto lock = lock_detected_agents();
  AgentDetectionFile file = read_detected_agents().value_or(AgentDetectionFile{});
  // If change throws, nothing is written and the file keeps its former content.
  change(file);
  write_detected_agents(file);
  return file;
}

}  // namespace common::agent_detection
