/*
 * Turns names and media types supplied by clients and URIs into forms that can be stored, compared
 * and put in headers. Names are walked one UTF-8 character at a time through sequence_length,
 * which lets replacement and both length cuts work without splitting a character. Types are
 * reduced by normalized_mime before they are looked up among the allowed or inline ones, so
 * parameters and letter case do not matter there. content_disposition joins the two sides: the
 * type decides how a file is presented, the name is written in an ASCII and an encoded form.
 */
#include "server/uploads/names.hpp"

#include "common/unicode.hpp"
#include "server/web_server/auth.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace server::uploads {

namespace {

constexpr std::size_t kMaxNameChars = 160;

// The length in bytes of the UTF-8 sequence that starts at `i`; a byte that
// starts no well-formed sequence counts alone.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  // Needs i < text.size(). The result is at least 1, which is what makes the loops built on it
  // end.
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte's high bits give the length: 110 means two, 1110 three, 11110 four. A
  // continuation byte (10) matches none of these and counts as one.
  std::size_t n = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text counts byte by byte: E2 82 at the end is two single
  // bytes. This also keeps later reads inside the text.
  if (i + n > text.size()) return 1;
  if (n > 1 && !common::unicode::is_valid_utf8(text.substr(i, n))) return 1;
  return n;
}

// Expects n from sequence_length for the same position, so the bytes read here exist and are well
// formed. A lone byte comes back as its own value.
std::uint32_t scalar_at(std::string_view text, std::size_t i, std::size_t n) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + k])); };
  switch (n) {
    case 2:
      // Five bits from the lead and six from the second byte: C3 A9 gives (0x03 << 6) | 0x29 =
      // 0xE9.
      return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
    case 3:
      // E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
      return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
    case 4:
      return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
    default:
      return byte(0);
  }
}

// The longest prefix of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t n = sequence_length(text, end);
    // Stops before a character that would cross the limit: with three-byte characters and a limit
    // of 251, the cut falls at 249.
    if (end + n > limit) break;
    end += n;
  }
  return text.substr(0, end);
}

// The longest prefix of at most `limit` characters.
std::string_view cut_at_chars(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  // Each step moves a whole character, so the prefix may have more bytes than `limit`.
  for (std::size_t chars = 0; end < text.size() && chars < limit; ++chars) end += sequence_length(text, end);
  return text.substr(0, end);
}

std::size_t char_count(std::string_view text) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) i += sequence_length(text, i);
  return chars;
}

// A long name is cut before its extension, which is what its type is
// known by once the sender's type is the generic one.
std::string fit_name_chars(std::string name) {
  if (char_count(name) <= kMaxNameChars) return name;
  const auto dot = name.rfind('.');
  // A dot at position 0 leaves no stem to shorten, so such a name is cut as a whole.
  if (dot != std::string::npos && dot > 0) {
    const std::string_view extension = std::string_view(name).substr(dot);
    const std::size_t extension_chars = char_count(extension);
    // Strictly less, so that at least one character of the stem remains. A 200-character stem with
    // ".pdf" keeps 160 - 4 = 156 characters and ends at 160 in total.
    if (extension_chars < kMaxNameChars)
      return std::string(cut_at_chars(std::string_view(name).substr(0, dot), kMaxNameChars - extension_chars)) +
             std::string(extension);
  }
  return std::string(cut_at_chars(name, kMaxNameChars));
}

// Long names in scripts of three bytes a character pass the character limit
// and would still fail to be created.
std::string fit_name_bytes(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  const auto dot = name.rfind('.');
  // name.size() - dot is the extension's size with its dot; keeping it below the limit also keeps
  // the subtraction below from reaching zero or wrapping.
  if (dot != std::string::npos && dot > 0 && name.size() - dot < kMaxNameBytes) {
    const std::string_view extension = std::string_view(name).substr(dot);
    // For 156 three-byte characters and ".pdf", 255 - 4 = 251 bytes are left, which hold 83
    // characters or 249 bytes; the result has 253.
    const std::string_view stem =
        cut_at_boundary(std::string_view(name).substr(0, dot), kMaxNameBytes - extension.size());
    // The stem is empty when its first character is wider than the room left. The name is then cut
    // from its front without regard to the extension.
    if (!stem.empty()) return std::string(stem) + std::string(extension);
  }
  return std::string(cut_at_boundary(name, kMaxNameBytes));
}

// "~" is left out here; percent_encode_path adds it for itself, while content_disposition escapes
// it.
bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// High half first, in upper case: 0x2F becomes %2F. The unsigned parameter keeps both table
// indexes within 0 to 15.
void append_escape(std::string& out, unsigned char c) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Changes A to Z alone, independent of the locale; bytes of multi-byte characters stay as they
// are.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// Extension to media type, extensions in lower case.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"c", kTextPlain},
    {"h", kTextPlain},
    {"py", kTextPlain},
    {"cs", kTextPlain},
    {"go", kTextPlain},
    {"rs", kTextPlain},
    {"rb", kTextPlain},
    {"kt", kTextPlain},
    {"sh", kTextPlain},
    {"txt", kTextPlain},
    {"log", kTextPlain},
    {"cpp", kTextPlain},
    {"hpp", kTextPlain},
    {"php", kTextPlain},
    {"kts", kTextPlain},
    {"zsh", kTextPlain},
    {"sql", kTextPlain},
    {"ini", kTextPlain},
    {"cfg", kTextPlain},
    {"env", kTextPlain},
    {"lock", kTextPlain},
    {"scss", kTextPlain},
    {"sass", kTextPlain},
    {"less", kTextPlain},
    {"java", kTextPlain},
    {"bash", kTextPlain},
    {"fish", kTextPlain},
    {"conf", kTextPlain},
    {"swift", kTextPlain},
    {"readme", kTextPlain},
    {"notice", kTextPlain},
    {"license", kTextPlain},
    {"makefile", kTextPlain},
    {"gitignore", kTextPlain},
    {"dockerfile", kTextPlain},
    {"dockerignore", kTextPlain},
    {"editorconfig", kTextPlain},
    {"md", "text/markdown; charset=utf-8"},
    {"markdown", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"tsv", "text/tab-separated-values; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"html", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"jsonl", "application/x-ndjson"},
    {"xml", "application/xml"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"toml", "application/toml"},
    {"js", "application/javascript"},
    {"jsx", "application/javascript"},
    {"ts", "application/typescript"},
    {"tsx", "application/typescript"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"webp", "image/webp"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"pdf", "application/pdf"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"rtf", "application/rtf"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"key", "application/vnd.apple.keynote"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"pages", "application/vnd.apple.pages"},
    {"numbers", "application/vnd.apple.numbers"},
    {"zip", "application/zip"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"7z", "application/x-7z-compressed"},
    {"rar", "application/vnd.rar"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"mp4", "video/mp4"},
};

// Compared with normalized types, so entries must be lower case and without parameters. The image/
// and text/ types are admitted by prefix in is_allowed_upload_mime. Being in kTypes is not enough
// for an upload: audio/mpeg, audio/wav and video/mp4 are known there but not accepted here.
constexpr std::string_view kAllowed[] = {
    "application/pdf",
    "application/msword",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.ms-powerpoint",
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.ms-excel",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/rtf",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.presentation",
    "application/vnd.oasis.opendocument.spreadsheet",
    "application/vnd.apple.pages",
    "application/vnd.apple.keynote",
    "application/vnd.apple.numbers",
    "application/json",
    "application/x-ndjson",
    "application/xml",
    "application/yaml",
    "application/x-yaml",
    "application/toml",
    "application/javascript",
    "application/x-javascript",
    "application/typescript",
    "application/zip",
    "application/x-zip-compressed",
    "application/x-tar",
    "application/gzip",
    "application/x-gzip",
    "application/x-7z-compressed",
    "application/vnd.rar",
    "application/x-rar-compressed",
};

// SVG and HTML are not listed, so they are sent as attachments even when inline is asked for; a
// browser could run script inside them.
constexpr std::string_view kInline[] = {"image/png", "image/jpeg", "image/gif", "image/webp", "image/avif"};

// The table's size is deduced from the array, so adding an entry needs no change elsewhere.
template <std::size_t N>
bool listed(const std::string_view (&table)[N], std::string_view value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

}  // namespace

std::string safe_file_name(std::string_view name) {
  // Cuts at either kind of slash, whatever the platform: "..\docs/a.txt" becomes "a.txt".
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  name = common::unicode::trim(name);
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Leading and trailing dots are gone by now, so "." and ".." arrive empty and end up as
  // "attachment".
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = sequence_length(name, i);
    const std::uint32_t scalar = scalar_at(name, i, n);
    // Covers both control ranges, 0x00 to 0x1F and 0x7F to 0x9F, the second also when it is
    // written as a two-byte sequence. "a:b.txt" becomes "a_b.txt".
    const bool replaced =
        scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F) || scalar == '/' || scalar == ':' || scalar == '\\';
    if (replaced) out.push_back('_');
    else out.append(name.substr(i, n));
    i += n;
  }
  if (out.empty()) return "attachment";
  // Characters are cut first, then bytes; the second cut only shortens, so the character limit
  // still holds after it.
  return fit_name_bytes(fit_name_chars(std::move(out)));
}

std::string ascii_file_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = sequence_length(name, i);
    const auto c = static_cast<unsigned char>(name[i]);
    // One underscore for each character, not each byte. Quotes, backslashes and spaces are
    // replaced too, so the result can stand between quotes without escaping.
    out.push_back(n == 1 && unreserved(c) ? static_cast<char>(c) : '_');
    i += n;
  }
  return out.empty() ? "download" : out;
}

std::string percent_decode(std::string_view text) { return web_server::auth::url_decode(text); }

// Works on bytes, so a multi-byte character gives several escapes. "%", "?" and "#" are escaped as
// well; a path containing them survives the cut at "?" or "#" and the later decoding.
std::string percent_encode_path(std::string_view path) {
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c) || c == '~' || c == '/') out.push_back(ch);
    else append_escape(out, c);
  }
  return out;
}

std::string file_name_from_uri(std::string_view uri) {
  // Cut before decoding, so that an escaped %3F or %23 stays part of the name: "/a/b%23c.pdf?x=1"
  // gives "b#c.pdf".
  uri = uri.substr(0, uri.find_first_of("?#"));
  const std::string decoded = percent_decode(uri);
  // Split after decoding, so an escaped slash separates segments as a plain one does. The view
  // points into `decoded`, which must outlive it.
  std::string_view rest(decoded);
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  if (rest.empty()) return "download";
  const auto slash = rest.find_last_of("/\\");
  return safe_file_name(slash == std::string_view::npos ? rest : rest.substr(slash + 1));
}

// "Text/HTML; charset=utf-8" becomes "text/html". Without a semicolon, find gives npos and the
// whole text is kept.
std::string normalized_mime(std::string_view type) {
  type = type.substr(0, type.find(';'));
  return lower_ascii(common::unicode::trim(type));
}

bool is_generic_upload_mime(std::string_view type) {
  const std::string bare = normalized_mime(type);
  return bare == "application/octet-stream" || bare == "binary/octet-stream";
}

bool is_allowed_upload_mime(std::string_view type) {
  const std::string bare = normalized_mime(type);
  // An empty type, such as one made of parameters alone, is refused.
  if (bare.empty()) return false;
  return bare.starts_with("image/") || bare.starts_with("text/") || listed(kAllowed, bare);
}

bool is_inline_mime(std::string_view type) { return listed(kInline, normalized_mime(type)); }

std::optional<std::string_view> mime_for_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  // Without a dot the whole name is looked up, which is how "Dockerfile" and "Makefile" find their
  // entries. "a.tar.gz" is looked up as "gz".
  const std::string extension = lower_ascii(dot == std::string_view::npos ? name : name.substr(dot + 1));
  if (extension.empty()) return std::nullopt;
  for (const auto& [ext, type] : kTypes)
    if (ext == extension) return type;
  return std::nullopt;
}

// Line breaks fail the test, so an accepted value cannot end its header line and begin another. An
// empty value passes.
bool header_safe(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7e);
  });
}

std::string content_disposition(std::string_view name, std::string_view type, bool inline_asked) {
  // Inline needs both the request and a listed type; otherwise the answer is an attachment.
  std::string out = inline_asked && is_inline_mime(type) ? "inline" : "attachment";
  out += "; filename=\"" + ascii_file_name(name) + "\"; filename*=UTF-8''";
  // The encoded form carries the exact name. "é a.png" gives filename="__a.png" and
  // filename*=UTF-8''%C3%A9%20a.png.
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (unreserved(c)) out.push_back(ch);
    else append_escape(out, c);
  }
  return out;
}

}  // namespace server::uploads
