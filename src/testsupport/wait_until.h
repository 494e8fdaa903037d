// Test support: waiting for a thing the test observes (a state, a line, a
// file), never for a length of time. The bound only ends a case that hangs,
// so it is minutes: far beyond what a loaded machine or a sanitizer build
// needs, so that neither ever decides a verdict.
#ifndef KDL_TESTSUPPORT_WAIT_UNTIL_H_
#define KDL_TESTSUPPORT_WAIT_UNTIL_H_

#include <functional>

// How long a test waits for what it expects before it calls the case hung.
constexpr int kPatienceSeconds = 300;

// Calls `observed` until it returns true, pausing briefly between calls, for
// at most `seconds`. Returns true once it did, false when the bound ran out.
bool wait_until(const std::function<bool()>& observed, int seconds = kPatienceSeconds);

#endif  // KDL_TESTSUPPORT_WAIT_UNTIL_H_
