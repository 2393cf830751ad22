// What the fake Wintun library needs from the platform: exporting a symbol,
// the thread's last error, and a read-wait event a test can set and reset.
#pragma once

#include <cstdint>

#include "adapter/wintun_api.hpp"

#if defined(_WIN32)
#define FAKE_WINTUN_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_WINTUN_EXPORT extern "C" __attribute__((visibility("default")))
#endif

void fake_set_last_error(std::uint32_t code);

// A level event: signalled from set() until reset(), like a manual-reset
// event (Windows) or an eventfd that is drained (Linux).
class FakeReadEvent {
 public:
  FakeReadEvent();
  ~FakeReadEvent();
  FakeReadEvent(const FakeReadEvent&) = delete;
  FakeReadEvent& operator=(const FakeReadEvent&) = delete;

  WintunEvent handle() const;
  void set();
  void reset();

 private:
  std::intptr_t native_;
};
