/*
 * Looks the name up in the process environment and copies the value out only if it is UTF-8.
 */
#include <cstdlib>

#include "common/env.hpp"
#include "common/text.hpp"

namespace corvessa {

std::optional<std::string> env_get(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

}  // namespace corvessa
