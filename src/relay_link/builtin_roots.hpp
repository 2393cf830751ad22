// Inside the relay link: the root certificates built into the program (the
// Mozilla set as Debian's ca-certificates ships it), embedded at build time.
// wss connections trust these and nothing from the operating system.
#pragma once

#include <cstdint>
#include <span>

namespace corvessa {

// The PEM bundle, as it was when the program was built.
std::span<const std::uint8_t> builtin_roots_pem();

}  // namespace corvessa
