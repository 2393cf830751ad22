// The few operating-system calls the adapter makes besides the library
// itself, one file per concern and platform. Everything else in the module
// is one code path.
#pragma once

#include <cstdint>
#include <string>

#include "adapter/wintun_api.hpp"
#include "common/result.hpp"

namespace corvessa {

// The calling thread's last error as the Wintun library leaves it
// (GetLastError; errno on Linux), and the system's text for such a code.
std::uint32_t last_error();
std::string system_error_text(std::uint32_t code);

// A fresh random GUID for every adapter creation (UuidCreate on Windows, the
// kernel's random source on Linux). Fails with the system's error text.
Result<WintunGuid> random_guid();

// The system's interface index of the interface whose LUID Wintun gave
// (WintunGetAdapterLUID): our own adapter, never another one that happens to
// bear its name (a leftover of a crashed run, a second copy). Fails with the
// system's error text.
Result<std::uint32_t> interface_index(std::uint64_t luid);

// The session's shutdown event: auto-reset, created unsignalled. Signalling
// an already signalled event changes nothing; a wait that returns because
// of it consumes the signal.
class ShutdownEvent {
 public:
  static Result<ShutdownEvent> create();
  ShutdownEvent(ShutdownEvent&& other) noexcept;
  ShutdownEvent& operator=(ShutdownEvent&&) = delete;
  ~ShutdownEvent();

  // Any thread. Fails with the system's error text.
  Status signal();

  // The platform's handle: a HANDLE on Windows, a descriptor on Linux.
  std::intptr_t native() const { return native_; }

 private:
  explicit ShutdownEvent(std::intptr_t native) : native_(native) {}
  std::intptr_t native_;
};

enum class Wake { packets, shutdown };

// Waits with no time limit until the library's read-wait event or the
// shutdown event is signalled. When both are, packets win, so that whatever
// is already waiting is read before the session stops. Fails with the
// system's error text.
Result<Wake> wait_for_packets(WintunEvent read_event, const ShutdownEvent& shutdown);

}  // namespace corvessa
