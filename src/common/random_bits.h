// Random bits for names that nobody else should produce or guess.
#pragma once

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

// 64 bits from the kernel's generator. Without it (a kernel too old, a
// sandbox that forbids the call) the clock gives bits that differ from call
// to call, only easier to guess; callers create their files exclusively, so
// a guessed name fails rather than being shared.
inline uint64_t random_bits() {
  uint64_t bits = 0;
  for (;;) {
    const ssize_t n = getrandom(&bits, sizeof bits, 0);
    if (n == static_cast<ssize_t>(sizeof bits)) return bits;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // Splitmix64 spreads the clock's few changing bits over all 64.
  uint64_t x = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 30) ^
               reinterpret_cast<uintptr_t>(&now);
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
