#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "adapter/platform.hpp"

namespace corvessa {

// The stand-in gives its TUN interface's index as the LUID, the nearest
// thing Linux has; it is taken only while an interface has it.
Result<std::uint32_t> interface_index(std::uint64_t luid) {
  char name[IF_NAMESIZE];
  if (luid == 0 || luid > UINT32_MAX || ::if_indextoname(static_cast<unsigned>(luid), name) == nullptr) {
    return fail(std::strerror(ENODEV));
  }
  return static_cast<std::uint32_t>(luid);
}

}  // namespace corvessa
