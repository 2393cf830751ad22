#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "adapter/platform.hpp"

namespace corvessa {

// The stand-in names the TUN interface after the adapter, so the alias is
// the interface name.
Result<std::uint32_t> interface_index(const std::string& alias) {
  const unsigned index = ::if_nametoindex(alias.c_str());
  if (index == 0) return fail(std::strerror(errno));
  return static_cast<std::uint32_t>(index);
}

}  // namespace corvessa
