/*
 * Packs the text's bytes into 64-bit words, mixes each full word into a four-word state with one
 * round, and closes with a length word and three more rounds.
 */
#include "common/stable_hash.hpp"

#include <cstddef>

namespace common {

namespace {

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ULL;
  std::uint64_t v1 = 0x646f72616e646f6dULL;
  std::uint64_t v2 = 0x6c7967656e657261ULL;
  std::uint64_t v3 = 0x7465646279746573ULL;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

}  // namespace

std::uint64_t stable_hash(std::string_view text) {
  SipState s;
  std::uint64_t word = 0;
  std::size_t filled = 0;
  auto feed = [&](unsigned char b) {
    // Placed by shifts, so the host's byte order does not matter: the first byte takes bits 0 to
    // 7, the eighth bits 56 to 63.
    word |= static_cast<std::uint64_t>(b) << (8 * filled);
    if (++filled == 8) {
      s.compress(word);
      word = 0;
      filled = 0;
    }
  };
  for (char c : text) feed(static_cast<unsigned char>(c));
  feed(0xFF);
  // The added 0xFF byte counts too: a 7-byte text fills one word, and the last word then holds
  // only the length 8.
  const std::uint64_t total = text.size() + 1;
  word |= (total & 0xFF) << 56;
  s.compress(word);
  s.v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace common
