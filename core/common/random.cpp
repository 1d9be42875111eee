#include "common/random.hpp"

#include "common/crypto.hpp"
#include "common/error.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstddef>
#include <limits>
#include <string_view>
#include <utility>

namespace common::random {

namespace {

void fill(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(n, std::numeric_limits<int>::max()));
    if (RAND_bytes(out, chunk) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      throw Error(std::string("random source failed: ") + buf);
    }
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
}

}  // namespace

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  fill(out.data(), n);
  return out;
}

std::string random_string(std::string_view alphabet, std::size_t n) {
  if (alphabet.empty()) throw Error("random_string: empty alphabet");
  const std::uint64_t k = alphabet.size();
  // Draws 32-bit words; values at or above the largest multiple of k are
  // rejected so that every index is equally likely.
  const std::uint64_t range = std::uint64_t{1} << 32;
  const std::uint64_t limit = range - range % k;
  std::string out;
  out.reserve(n);
  std::vector<std::uint32_t> batch;
  while (out.size() < n) {
    batch.resize(n - out.size() + 4);
    fill(reinterpret_cast<std::uint8_t*>(batch.data()), batch.size() * sizeof(std::uint32_t));
    for (std::uint32_t word : batch) {
      if (word >= limit) continue;
      out.push_back(alphabet[word % k]);
      if (out.size() == n) break;
    }
  }
  return out;
}

std::uint32_t uniform_below(std::uint32_t bound) {
  if (bound == 0) throw Error("uniform_below: empty range");
  // Lemire's method: the high half of draw * bound is the value; the low half
  // tells the draws that would give some values one chance more.
  const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;
  for (;;) {
    std::uint32_t draw = 0;
    fill(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw);
    const std::uint64_t product = std::uint64_t{draw} * bound;
    if (static_cast<std::uint32_t>(product) >= threshold) return static_cast<std::uint32_t>(product >> 32);
  }
}

std::string random_hex(std::size_t nbytes) { return crypto::hex_encode(random_bytes(nbytes)); }

std::string uuid_v4_hex() {
  auto b = random_bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return crypto::hex_encode(b);
}

std::string uuid_v4() {
  const std::string hex = uuid_v4_hex();
  // Made at its size: grown by appends, it held room for 60 bytes, and an
  // id is often kept for as long as what it names (a socket's, among them).
  constexpr std::pair<std::size_t, std::size_t> kGroups[] = {{0, 8}, {8, 4}, {12, 4}, {16, 4}, {20, 12}};
  std::string id;
  id.reserve(36);
  for (const auto& [from, count] : kGroups) {
    if (from > 0) id += '-';
    id += std::string_view(hex).substr(from, count);
  }
  return id;
}

}  // namespace common::random
