/*
 * Replaces the global operator new and delete with malloc and free, and keeps the largest size
 * requested in one atomic shared by the whole process. A reading therefore covers every thread,
 * not only the one under test.
 */
#include "allocation.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> largest{0};

void* allocate(size_t n) {
  size_t seen = largest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once n is stored or a size at least as large
  // is there: with 100 stored, a request for 40 changes nothing.
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
  // malloc(0) may return null, which operator new would turn into bad_alloc.
  return std::malloc(n == 0 ? 1 : n);
}

}  // namespace

namespace ostrel::ipc::test {

size_t largest_allocation() { return largest.load(); }
void reset_largest_allocation() { largest.store(0); }

}  // namespace ostrel::ipc::test

// Every plain form is replaced, so that each pointer is freed by the allocator that made it.
void* operator new(size_t n) {
  if (void* p = allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
