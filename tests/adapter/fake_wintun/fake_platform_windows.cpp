/*
 * Backs the fake's last error with the thread's Win32 last error and its read-wait event with an
 * unnamed event object that starts unsignalled.
 */
#include <windows.h>

#include "adapter/fake_wintun/fake_platform.hpp"

void fake_set_last_error(std::uint32_t code) { ::SetLastError(code); }

// Manual reset: it stays signalled until the fake finds the ring empty.
FakeReadEvent::FakeReadEvent() : native_(reinterpret_cast<std::intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

FakeReadEvent::~FakeReadEvent() {
  // CreateEventW reports failure as null, so zero means there is nothing to close.
  if (native_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(native_));
}

WintunEvent FakeReadEvent::handle() const { return reinterpret_cast<WintunEvent>(native_); }

void FakeReadEvent::set() { ::SetEvent(reinterpret_cast<HANDLE>(native_)); }

void FakeReadEvent::reset() { ::ResetEvent(reinterpret_cast<HANDLE>(native_)); }
