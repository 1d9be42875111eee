/*
 * Hashing and byte-to-text codings, with decoded bytes returned in a std::string that may hold
 * zeros. SHA-256 goes to OpenSSL's one-shot digest, while hex and base64 are worked out here. The
 * public base64 functions just choose an alphabet and a padding rule for one shared encoder and
 * one shared decoder, so a change there affects both forms. Malformed text gives nullopt, but a
 * failed digest throws.
 */
#include "common/crypto.hpp"

#include "common/error.hpp"

#include <openssl/evp.h>

namespace common::crypto {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes become four characters through a 24-bit group; a tail of one or two bytes is filled
// with zero bits. The single byte 0x4D gives the indices 19 and 16, so "TQ==" with padding and
// "TQ" without.
std::string encode64(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 0x3F]);
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

// Neither alphabet contains "=", so padding left in the text yields -1 and fails the decode. The
// bound of 64 keeps the array's closing NUL from matching.
int value64(char c, const char* alphabet) {
  for (int i = 0; i < 64; ++i)
    if (alphabet[i] == c) return i;
  return -1;
}

std::optional<std::string> decode64(std::string_view text, const char* alphabet, bool padded) {
  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    // At most two are cut off: "====" still has "==" left, which the lookup then refuses.
    text.remove_suffix(pads);
  }
  // One character beyond whole groups carries six bits, too few for a byte. Padded text cannot get
  // here with that remainder.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value64(c, alphabet);
    if (v < 0) return std::nullopt;
    // Bytes already written stay in the upper bits and fall off the unsigned value harmlessly; no
    // more than the low 12 bits are still pending.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // Leftover bits belong to no byte; a canonical encoding has them zero.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

Sha256 sha256(std::string_view data) {
  Sha256 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
    throw Error("sha256 failed");
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    // The even length checked above makes the second index valid.
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode64(bytes, kStandard, true); }
std::string base64_encode(std::string_view bytes) { return encode64(as_bytes(bytes), kStandard, true); }
std::optional<std::string> base64_decode(std::string_view text) { return decode64(text, kStandard, true); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode64(bytes, kUrlSafe, false); }
std::string base64url_encode(std::string_view bytes) { return encode64(as_bytes(bytes), kUrlSafe, false); }
std::optional<std::string> base64url_decode(std::string_view text) { return decode64(text, kUrlSafe, false); }

}  // namespace common::crypto
