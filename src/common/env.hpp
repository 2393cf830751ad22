// Environment variables as UTF-8 text. The launcher has none of its own; it
// reads the system's WINDIR and COMPUTERNAME.
#pragma once

#include <optional>
#include <string>

namespace corvessa {

// The variable's value, or nothing when unset or not valid Unicode.
std::optional<std::string> env_get(const std::string& name);

}  // namespace corvessa
