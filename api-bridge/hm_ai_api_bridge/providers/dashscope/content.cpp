/*
 * Replaces file parts in chat messages with plain text parts when their content can be read as
 * text. For each part it gathers name, media type and data from the part or its nested "file"
 * object, judges by type or extension whether the file is text, and decodes data URLs. A part that
 * fails any step stays in the body unchanged, so no error is reported.
 */
#include "hm_ai_api_bridge/providers/dashscope/content.hpp"

#include "hm_ai_api_bridge/providers/json_edit.hpp"

#include "common/crypto.hpp"
#include "common/unicode.hpp"

#include <algorithm>
#include <array>

namespace hm_ai_api_bridge::providers::dashscope::content {

using json::Value;
using json_edit::ascii_lower;

namespace {

// Expects a lower-cased type without parameters, as is_text_like passes it.
bool is_text_like_media_type(std::string_view media_type) {
  static constexpr std::array<std::string_view, 10> kApplication = {
      "application/json",         "application/xml",         "application/yaml",       "application/toml",
      "application/x-yaml",       "application/x-toml",      "application/javascript", "application/typescript",
      "application/x-javascript", "application/x-typescript"};
  if (media_type.starts_with("text/")) return true;
  return std::find(kApplication.begin(), kApplication.end(), media_type) != kApplication.end();
}

bool is_text_like_extension(std::string_view extension) {
  static constexpr std::array<std::string_view, 35> kExtensions = {
      "c",   "h",   "md",   "js",   "ts",   "rs",   "go",   "py",   "kt",    "cc",    "cs",      "rb",
      "sh",  "txt", "yml",  "xml",  "css",  "jsx",  "tsx",  "cpp",  "hpp",   "php",   "zsh",     "sql",
      "csv", "log", "json", "yaml", "toml", "html", "java", "bash", "jsonl", "swift", "markdown"};
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

bool is_file_part(const Value& part) {
  if (json_edit::text_is(part, "type", "file") || json_edit::text_is(part, "type", "input_file")) return true;
  // One of these members is enough whatever its value; a bare "name" or "data" is not.
  return part.find("file") || part.find("file_data") || part.find("fileData") || part.find("filename");
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// "+" is a blank and "%XX" a byte; a "%" too near the end stays as it is.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      // One bad escape such as "%zz" rejects the whole text. The bound above still decodes a final
      // "%41" to "A", while "a%4" is kept as written.
      auto hi = hex_digit(s[i + 1]);
      auto lo = hex_digit(s[i + 2]);
      if (!hi || !lo) return std::nullopt;
      out += static_cast<char>(*hi * 16 + *lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The file's text, or none when the part is to stay as it is.
std::optional<std::string> file_text(const std::string& data, const std::optional<std::string>& media_type,
                                     const std::optional<std::string>& filename) {
  // A web address is left alone, as nothing here fetches it.
  if (data.starts_with("http://") || data.starts_with("https://")) return std::nullopt;
  size_t comma = data.find(',');
  // Without a data URL header the string is itself taken as the file's text, so the part's own
  // media type or the filename must vouch for it.
  if (!data.starts_with("data:") || comma == std::string::npos) {
    if (!is_text_like(media_type, filename)) return std::nullopt;
    return data;
  }
  // 5 is the length of "data:". For "data:text/csv;base64,YSxi" the comma is at 20, so the header
  // is "text/csv;base64", the declared type "text/csv" and the payload "YSxi", which decodes to
  // "a,b".
  std::string_view header = std::string_view(data).substr(5, comma - 5);
  std::string_view payload = std::string_view(data).substr(comma + 1);
  std::string_view declared = header.substr(0, header.find(';'));
  bool base64 = false;
  // Each turn takes the piece between one semicolon and the next, so "base64" is found in any
  // position and any case, also after a charset.
  for (size_t at = header.find(';'); at != std::string_view::npos;) {
    size_t next = header.find(';', at + 1);
    std::string_view piece =
        header.substr(at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1);
    if (ascii_lower(piece) == "base64") base64 = true;
    at = next;
  }
  // The URL's own type replaces the part's media type from here on. An empty one counts as
  // text/plain, so "data:,hi" gives "hi".
  std::optional<std::string> declared_type(declared.empty() ? std::string("text/plain") : std::string(declared));
  if (!is_text_like(declared_type, filename)) return std::nullopt;
  std::optional<std::string> bytes = base64 ? common::crypto::base64_decode(payload) : percent_decode(payload);
  // Bytes that are not valid UTF-8 cannot go into a JSON text, so a binary file with a text-like
  // name stays a file part.
  if (!bytes || !common::unicode::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

}  // namespace

// Either hint is enough: an unhelpful media type does not rule out a file named "main.CPP".
// "text/csv; charset=utf-8" is cut to "text/csv" before the lookup.
bool is_text_like(const std::optional<std::string>& media_type, const std::optional<std::string>& filename) {
  if (media_type) {
    std::string_view reduced = std::string_view(*media_type).substr(0, media_type->find(';'));
    std::string lowered = ascii_lower(common::unicode::trim(reduced));
    if (!lowered.empty() && is_text_like_media_type(lowered)) return true;
  }
  if (filename) {
    size_t dot = filename->rfind('.');
    // A name without a dot is compared whole, so a file called "md" passes; "notes." gives an
    // empty extension and fails.
    std::string extension = ascii_lower(dot == std::string::npos ? *filename : filename->substr(dot + 1));
    if (!extension.empty() && is_text_like_extension(extension)) return true;
  }
  return false;
}

// Key order comes before place: a "filename" in the nested object wins over a "name" on the part,
// and for the same key the part wins. The first key found settles it, so a value that is not text
// gives none instead of trying the next key.
std::optional<std::string> string_field(const Value& part, const Value* file,
                                        std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Value* v = part.find(key);
    if (!v && file) v = file->find(key);
    if (!v) continue;
    if (const std::string* s = v->as_string()) return *s;
    return std::nullopt;
  }
  return std::nullopt;
}

void convert_text_file_parts_to_text(Value& body) {
  Value* messages = body.find("messages");
  if (!messages || !messages->as_array()) return;
  for (Value& message : *messages->as_array()) {
    Value* content = message.find("content");
    if (!content || !content->as_array()) continue;
    for (Value& part : *content->as_array()) {
      if (!part.is_object() || !is_file_part(part)) continue;
      const Value* nested = part.find("file");
      // "file" may hold something other than an object; then just the part's own members are read.
      const Value* file = nested && nested->is_object() ? nested : nullptr;
      auto filename = string_field(part, file, {"filename", "name"});
      auto media_type = string_field(part, file, {"media_type", "mime_type", "mime"});
      auto data = string_field(part, file, {"file_data", "fileData", "data"});
      if (!data) continue;
      auto text = file_text(*data, media_type, filename);
      if (!text) continue;
      Value replacement = Value::object();
      replacement.set("type", "text");
      replacement.set("text", "Attached file: " + filename.value_or("attachment") + "\n\n" + *text);
      // Frees the old part, and `nested` and `file` point into it, so they must not be used after
      // this. The strings used above are copies.
      part = std::move(replacement);
    }
  }
}

}  // namespace hm_ai_api_bridge::providers::dashscope::content
