#pragma once

#include <span>
#include <string>

#include "common/result.hpp"

namespace corvessa {

// The default mode: no command word, or a first argument beginning with "--".
Status quick_command(std::span<const std::string> args);

}  // namespace corvessa
