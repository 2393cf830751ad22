#include <windows.h>

#include <utility>

#include "adapter/platform.hpp"
#include "common/win32.hpp"

namespace corvessa {
namespace {

HANDLE handle(std::intptr_t native) { return reinterpret_cast<HANDLE>(native); }

}  // namespace

Result<ShutdownEvent> ShutdownEvent::create() {
  // Auto-reset (bManualReset FALSE), initially unsignalled, unnamed.
  const HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) return fail(win32_error_text(::GetLastError()));
  return ShutdownEvent(reinterpret_cast<std::intptr_t>(event));
}

ShutdownEvent::ShutdownEvent(ShutdownEvent&& other) noexcept : native_(std::exchange(other.native_, 0)) {}

ShutdownEvent::~ShutdownEvent() {
  if (native_ != 0) ::CloseHandle(handle(native_));
}

Status ShutdownEvent::signal() {
  if (!::SetEvent(handle(native_))) return fail(win32_error_text(::GetLastError()));
  return {};
}

Result<Wake> wait_for_packets(WintunEvent read_event, const ShutdownEvent& shutdown) {
  // The read-wait event first: when both are signalled the lower index is
  // the one reported, and only that one is reset.
  const HANDLE events[2] = {static_cast<HANDLE>(read_event), handle(shutdown.native())};
  const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
  if (woken == WAIT_OBJECT_0) return Wake::packets;
  if (woken == WAIT_OBJECT_0 + 1) return Wake::shutdown;
  return fail(win32_error_text(::GetLastError()));
}

}  // namespace corvessa
