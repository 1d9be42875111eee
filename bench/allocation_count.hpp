#pragma once

// Counts every heap allocation of the bench program that includes this
// header (once per program: it replaces the global operator new). Not under
// AddressSanitizer, which owns the allocator there; the figures come from a
// release build.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace hm_bench {
inline std::atomic<uint64_t> g_allocations{0};
}

#if !defined(__SANITIZE_ADDRESS__)
// The replacements pair malloc with free; g++ cannot see that they pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  hm_bench::g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#endif
