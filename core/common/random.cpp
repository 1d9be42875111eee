#include "common/random.hpp"

#include "common/crypto.hpp"
#include "common/error.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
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

namespace {

// Ids are made a request at a time on the service's hot paths, and each call
// of OpenSSL's generator costs a getpid() and a round of its DRBG however few
// bytes it gives. A thread draws its ids from a pool of its own instead,
// filled from the same generator for many ids at once, so the ids stay as
// unguessable as before. A child made by fork drops the pool it inherited:
// parent and child never hand out the same bytes.
constexpr std::size_t kIdBytes = 16;
std::atomic<std::uint64_t> forks{0};

struct IdPool {
  std::array<std::uint8_t, 32 * kIdBytes> bytes{};
  std::size_t used = bytes.size();
  std::uint64_t forks_seen = 0;
  ~IdPool() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

void count_forks() {
  static std::once_flag registered;
  std::call_once(registered,
                 [] { ::pthread_atfork(nullptr, nullptr, [] { forks.fetch_add(1, std::memory_order_relaxed); }); });
}

std::array<std::uint8_t, kIdBytes> id_bytes() {
  count_forks();
  thread_local IdPool pool;
  const auto seen = forks.load(std::memory_order_relaxed);
  if (pool.used == pool.bytes.size() || pool.forks_seen != seen) {
    fill(pool.bytes.data(), pool.bytes.size());
    pool.used = 0;
    pool.forks_seen = seen;
  }
  std::array<std::uint8_t, kIdBytes> out;
  std::memcpy(out.data(), pool.bytes.data() + pool.used, kIdBytes);
  // What was handed out is not kept beside what is still to come.
  OPENSSL_cleanse(pool.bytes.data() + pool.used, kIdBytes);
  pool.used += kIdBytes;
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

// The id's digits made in place, with hyphens before the bytes that start a
// group: one allocation, at the id's own size.
std::string id_text(bool hyphens) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto bytes = id_bytes();
  std::string id(hyphens ? 36 : 32, '-');
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) ++at;
    id[at++] = kDigits[bytes[i] >> 4];
    id[at++] = kDigits[bytes[i] & 0x0F];
  }
  return id;
}

}  // namespace

std::string uuid_v4_hex() { return id_text(false); }

std::string uuid_v4() { return id_text(true); }

}  // namespace common::random
