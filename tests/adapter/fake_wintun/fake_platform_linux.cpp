/*
 * Backs the fake's last error with errno and its read-wait event with an eventfd, which polls
 * readable while its counter is above zero.
 */
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "adapter/fake_wintun/fake_platform.hpp"

void fake_set_last_error(std::uint32_t code) { errno = static_cast<int>(code); }

FakeReadEvent::FakeReadEvent() : native_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FakeReadEvent::~FakeReadEvent() {
  if (native_ >= 0) ::close(static_cast<int>(native_));
}

WintunEvent FakeReadEvent::handle() const { return corvessa::wintun_event_from_descriptor(static_cast<int>(native_)); }

void FakeReadEvent::set() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(static_cast<int>(native_), &one, sizeof one);
}

void FakeReadEvent::reset() {
  std::uint64_t count = 0;
  // One read zeroes the counter however many set() calls came before; at zero it returns at once
  // instead of blocking.
  [[maybe_unused]] const ssize_t n = ::read(static_cast<int>(native_), &count, sizeof count);
}
