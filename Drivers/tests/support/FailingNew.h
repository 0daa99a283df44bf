// FailingNew.h - allocations that fail on demand: the test program that links FailingNew.cpp
// replaces the global operator new, so that the n-th allocation of a thread from a given moment
// on, and every one after it, fails as when memory runs out (malloc of C libraries is untouched).
#pragma once

namespace kestrova::test {

//! Makes this thread's allocations fail from the n-th one on (0: the very next), until StopFailing.
void FailAllocationsAfter(long n) noexcept;
//! Lets this thread's allocations succeed again; true when one failed since FailAllocationsAfter.
bool StopFailing() noexcept;

}  // namespace kestrova::test
