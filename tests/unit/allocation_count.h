#pragma once
// What a test binary allocates through operator new, counted in bytes (as malloc_usable_size
// reports each block): the bytes live now and the most live at once since a mark, over every
// thread, the blocks live now (each costs the allocator a header beyond its usable bytes), and
// what one thread allocated in total. Blocks of aligned new, and of malloc called
// directly, are not counted. A binary that uses this replaces its operators once, by writing
// COUNT_ALLOCATIONS_OF_THIS_BINARY() in one of its sources.
#include <malloc.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace unit_test::allocations {

namespace detail {
inline std::atomic<std::int64_t> live{0};
inline std::atomic<std::int64_t> peak{0};
inline std::atomic<std::int64_t> blocks{0};
inline thread_local std::uint64_t allocated_here = 0;
// What this thread allocated less what it freed, in the allocator's bytes (each block's header in).
inline thread_local std::int64_t held_here = 0;

inline void note_new(void* p) {
  const auto n = static_cast<std::int64_t>(::malloc_usable_size(p));
  allocated_here += static_cast<std::uint64_t>(n);
  held_here += n + 8;
  blocks.fetch_add(1, std::memory_order_relaxed);
  const std::int64_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  std::int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}
inline void note_delete(void* p) {
  if (!p) return;
  const auto n = static_cast<std::int64_t>(::malloc_usable_size(p));
  held_here -= n + 8;
  live.fetch_sub(n, std::memory_order_relaxed);
  blocks.fetch_sub(1, std::memory_order_relaxed);
}
inline void* counted_new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  note_new(p);
  return p;
}
inline void counted_delete(void* p) noexcept {
  note_delete(p);
  std::free(p);
}
}  // namespace detail

// Bytes live now, over every thread.
inline std::int64_t live_bytes() { return detail::live.load(); }
// Blocks live now, over every thread.
inline std::int64_t live_blocks() { return detail::blocks.load(); }
// What the live blocks take from the allocator: their bytes and the 8-byte header of each.
inline std::int64_t live_heap_bytes() { return live_bytes() + 8 * live_blocks(); }
// live_heap_bytes as this thread alone changed it: what it allocated less what it freed, whatever
// other threads do meanwhile (a measure of what a call on this thread keeps).
inline std::int64_t heap_bytes_held_here() { return detail::held_here; }
// Starts a new measure of the peak from what is live now.
inline void mark_peak() { detail::peak.store(detail::live.load()); }
// The most bytes live at once since the last mark.
inline std::int64_t peak_bytes() { return detail::peak.load(); }
// Bytes this thread allocated since it started (frees do not count).
inline std::uint64_t allocated_on_this_thread() { return detail::allocated_here; }

}  // namespace unit_test::allocations

// The replaced operators: the plain and sized forms (array and nothrow forms call them).
#define COUNT_ALLOCATIONS_OF_THIS_BINARY()                                                                   \
  void* operator new(std::size_t n) { return unit_test::allocations::detail::counted_new(n); }               \
  void* operator new[](std::size_t n) { return unit_test::allocations::detail::counted_new(n); }             \
  void operator delete(void* p) noexcept { unit_test::allocations::detail::counted_delete(p); }              \
  void operator delete[](void* p) noexcept { unit_test::allocations::detail::counted_delete(p); }            \
  void operator delete(void* p, std::size_t) noexcept { unit_test::allocations::detail::counted_delete(p); } \
  void operator delete[](void* p, std::size_t) noexcept { unit_test::allocations::detail::counted_delete(p); }
