#include "common/auth/token.hpp"

#include "common/config.hpp"
#include "common/error.hpp"
#include "common/file_read.hpp"
#include "common/file_replace.hpp"
#include "common/json.hpp"
#include "common/quote.hpp"
#include "common/random.hpp"
#include "common/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <sys/stat.h>

namespace common::auth::token {

namespace fs = std::filesystem;

AuthToken AuthToken::generate() { return AuthToken(random::random_hex(32)); }

bool AuthToken::matches(std::string_view presented) const {
  if (presented.size() != value_.size()) return false;
  if (value_.empty()) return true;
  // In time that does not depend on where the texts differ, a word at a
  // time: every authorised request compares one or more tokens.
  std::uint64_t differ = 0;
  std::size_t i = 0;
  for (; i + 8 <= value_.size(); i += 8) {
    std::uint64_t a, b;
    std::memcpy(&a, presented.data() + i, 8);
    std::memcpy(&b, value_.data() + i, 8);
    differ |= a ^ b;
  }
  for (; i < value_.size(); ++i)
    differ |=
        static_cast<std::uint64_t>(static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(value_[i]));
  return differ == 0;
}

SharedAuthToken::SharedAuthToken(AuthToken token) : state_(std::make_shared<State>()) {
  state_->token = std::move(token);
}

bool SharedAuthToken::matches(std::string_view presented) const {
  std::shared_lock lock(state_->lock);
  return state_->token.matches(presented);
}

void SharedAuthToken::replace(AuthToken token) {
  std::unique_lock lock(state_->lock);
  state_->token = std::move(token);
}

AuthToken SharedAuthToken::snapshot() const {
  std::shared_lock lock(state_->lock);
  return state_->token;
}

void read_record(const record::Value& v, AuthFile& out) {
  record::Fields("AuthFile")
      .req("port", out.port)
      .req("token", out.token)
      .opt("mcp_token", out.mcp_token)
      .opt("bridge_token", out.bridge_token)
      .opt("agent_token", out.agent_token)
      .read(v);
}

namespace {

nlohmann::ordered_json to_json(const AuthFile& file, bool keep_absent) {
  nlohmann::ordered_json out;
  out["port"] = file.port;
  out["token"] = file.token;
  auto put = [&](const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
    else if (keep_absent) out[key] = nullptr;
  };
  put("mcp_token", file.mcp_token);
  put("bridge_token", file.bridge_token);
  put("agent_token", file.agent_token);
  return out;
}

fs::path in_data_dir(const char* name) { return config::data_dir() / name; }

using Member = std::optional<std::string> AuthFile::*;

std::optional<AuthFile> read_with_legacy(Member member, const fs::path& legacy) {
  if (auto file = read_auth_file(auth_file_path()); file && *file.*member) {
    return AuthFile{.port = file->port, .token = *(*file.*member)};
  }
  return read_auth_file(legacy);
}

}  // namespace

std::string written_form(const AuthFile& file) { return to_json(file, true).dump(2); }
std::string compact_form(const AuthFile& file) { return to_json(file, false).dump(); }

fs::path auth_file_path() { return in_data_dir("auth.json"); }
fs::path legacy_mcp_token_file_path() { return in_data_dir("auth-mcp.json"); }
fs::path legacy_local_api_token_file_path() { return in_data_dir("local-api-auth.json"); }
fs::path legacy_local_agent_api_token_file_path() { return in_data_dir("local-agent-api-auth.json"); }

void write_auth_file(uint16_t port, const AuthToken& service, const AuthToken& mcp, const AuthToken& bridge,
                     const AuthToken& agent) {
  fs::path path = auth_file_path();
  with_context(fmt::format("create {}", quoted(path.parent_path().string())),
               [&] { file_replace::create_private_dirs(path.parent_path()); });
  AuthFile file{.port = port,
                .token = service.value(),
                .mcp_token = mcp.value(),
                .bridge_token = bridge.value(),
                .agent_token = agent.value()};
  // The temporary file is created 0600, so the tokens are never readable by others.
  file_replace::write_private(path, written_form(file));
  set_owner_only(path);
  for (const fs::path& legacy :
       {legacy_mcp_token_file_path(), legacy_local_api_token_file_path(), legacy_local_agent_api_token_file_path()}) {
    std::error_code ignored;
    fs::remove(legacy, ignored);
  }
}

std::optional<AuthFile> read_auth_file(const fs::path& path) {
  try {
    std::optional<std::string> text = file_read::read_if_exists(path);
    if (!text || !unicode::is_valid_utf8(*text)) return std::nullopt;
    return record::from_text<AuthFile>(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<AuthFile> read_token_file() { return read_auth_file(auth_file_path()); }

std::optional<AuthFile> read_mcp_token_file() {
  return read_with_legacy(&AuthFile::mcp_token, legacy_mcp_token_file_path());
}
std::optional<AuthFile> read_local_api_token_file() {
  return read_with_legacy(&AuthFile::bridge_token, legacy_local_api_token_file_path());
}
std::optional<AuthFile> read_local_agent_api_token_file() {
  return read_with_legacy(&AuthFile::agent_token, legacy_local_agent_api_token_file_path());
}

std::optional<std::string> well_formed_local_agent_api_token(std::string_view stored) {
  std::string_view trimmed = unicode::trim(stored);
  if (trimmed.size() != 64) return std::nullopt;
  std::string token(trimmed);
  for (char& c : token) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return token;
}

AuthToken load_or_create_local_agent_api_token() {
  if (auto stored = read_local_agent_api_token_file()) {
    if (auto token = well_formed_local_agent_api_token(stored->token)) return AuthToken(std::move(*token));
  }
  return AuthToken::generate();
}

void set_owner_only(const fs::path& path) {
  if (::chmod(path.c_str(), 0600) != 0)
    throw_os_error(fmt::format("set permissions on {}", quoted(path.string())), errno);
}

}  // namespace common::auth::token
