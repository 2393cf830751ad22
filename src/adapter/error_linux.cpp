#include <cerrno>
#include <cstring>

#include "adapter/platform.hpp"

namespace corvessa {

// Our stand-in for the library reports failures through errno.
std::uint32_t last_error() { return static_cast<std::uint32_t>(errno); }

std::string system_error_text(std::uint32_t code) { return std::strerror(static_cast<int>(code)); }

}  // namespace corvessa
