/*
 * Makes a random GUID from the kernel's random source.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "adapter/platform.hpp"

namespace corvessa {

Result<WintunGuid> random_guid() {
  std::uint8_t bytes[sizeof(WintunGuid)];
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked for, or be interrupted by a signal, so the loop
  // carries on from what is already filled.
  while (filled < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    filled += static_cast<std::size_t>(n);
  }
  WintunGuid guid;
  std::memcpy(&guid, bytes, sizeof guid);
  // Mark it as a random (version 4, RFC 4122 variant) GUID, as UuidCreate's are.
  guid.data3 = static_cast<std::uint16_t>((guid.data3 & 0x0FFF) | 0x4000);
  // The top two bits become 10: 0xFF turns into 0xBF.
  guid.data4[0] = static_cast<std::uint8_t>((guid.data4[0] & 0x3F) | 0x80);
  return guid;
}

}  // namespace corvessa
