/*
 * Windows side of error reporting: the calling thread's last error and its text.
 */
#include <windows.h>

#include "adapter/platform.hpp"
#include "common/win32.hpp"

namespace corvessa {

std::uint32_t last_error() { return ::GetLastError(); }

std::string system_error_text(std::uint32_t code) { return win32_error_text(code); }

}  // namespace corvessa
