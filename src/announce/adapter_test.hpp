#pragma once

#include <span>
#include <string>

#include "common/result.hpp"

namespace corvessa {

// `corvessa-launcher adapter-test ...`
Status adapter_test_command(std::span<const std::string> args);

}  // namespace corvessa
