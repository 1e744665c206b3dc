/*
 * Lets a thread make its own allocations fail by size or by position. Arming stores the rule and
 * zeroes a counter, both thread-local; the operator new forms here then put one shared check
 * before malloc, and the matching deletes go to free. Disarming hands the count back.
 */
#include "support/failing_new.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_armed = false;
thread_local AllocationFailure t_failure;
thread_local long t_count = 0;

}  // namespace

void arm_failing_new(const AllocationFailure& failure) {
  t_failure = failure;
  t_count = 0;
  t_armed = true;
}

long disarm_failing_new() {
  t_armed = false;
  return t_count;
}

#ifdef MORVANE_FAILING_NEW

namespace {

// Whether this allocation is one that is to fail; counts it.
bool fails(size_t size) {
  if (!t_armed) return false;
  ++t_count;
  // With nth = 3 and below = 0 the first two allocations pass, the third fails and the fourth
  // passes again, as no size is below 0.
  return size < t_failure.below || t_count == t_failure.nth;
}

void* allocate(size_t size) {
  if (fails(size)) return nullptr;
  // malloc(0) may give null, which would look like a failed allocation.
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate_or_throw(size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}

}  // namespace

bool failing_new_available() { return true; }

void* operator new(size_t size) { return allocate_or_throw(size); }
void* operator new[](size_t size) { return allocate_or_throw(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

#else

bool failing_new_available() { return false; }

#endif
