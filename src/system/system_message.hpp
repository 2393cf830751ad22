// The platform half of error_text. Internal to the system module.
#pragma once

#include <string>
#include <system_error>

namespace corvessa {

// The system's own wording of `error`, as UTF-8 (possibly with a trailing line
// break); error_text makes one line of it.
std::string system_message(const std::error_code& error);

}  // namespace corvessa
