// The global operator new of a test binary of its own, made to fail on
// demand: an allocation on a thread that armed it throws std::bad_alloc (or
// gives null, for the nothrow forms) as an exhausted heap would. Every other
// allocation goes to malloc as usual. ThreadSanitizer brings an operator new
// that cannot be replaced: without MORVANE_FAILING_NEW nothing is replaced
// and `failing_new_available` says so.
#pragma once

#include <cstddef>

struct AllocationFailure {
  size_t below = 0;  // every allocation of fewer bytes fails
  long nth = 0;      // the nth allocation after arming fails (from 1); 0: none
};

bool failing_new_available();

// For the calling thread only; counting starts afresh.
void arm_failing_new(const AllocationFailure& failure);
// Stops the failures and returns how many allocations the thread made while armed.
long disarm_failing_new();
