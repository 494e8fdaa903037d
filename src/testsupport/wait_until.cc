/*
 * Polls a predicate every 10 milliseconds until a steady-clock deadline.
 */
#include "wait_until.h"

#include <chrono>
#include <thread>

bool wait_until(const std::function<bool()>& observed, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    // The predicate is checked before the deadline, so even a zero bound calls it once.
    if (observed()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
