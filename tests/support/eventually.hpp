// Waiting for what another thread or process makes true.
#pragma once

#include <chrono>
#include <thread>

namespace corvessa::testing {

// Polls until `condition` holds; false once `limit` has passed. The limit is
// only a bound against a hang, never a measure of speed: a test asserts on
// the outcome, not on how long it took.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace corvessa::testing
