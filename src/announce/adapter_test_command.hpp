// The adapter-test command: brings the adapter up as 10.77.0.1, injects a
// recorded LAN announcement from a pretend remote host 10.77.0.2 once a
// second, and logs what the local game sends into the adapter meanwhile.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"

namespace corvessa {

// `corvessa-launcher adapter-test ...`
Status adapter_test_command(std::span<const std::string> args);

// The watcher's line for one packet seen `seconds` after the test began:
// "t+{:7.2}s into adapter{}: UDP {}:{} -> {}:{} len {} | {}" for a UDP
// datagram (marked " [JOIN?]" when it goes to the pretend host's port 6112,
// payload shown up to 32 bytes), else "t+{:7.2}s into adapter: {}" with the
// packet's description. Pure.
std::string describe_into_adapter(float seconds, std::span<const std::uint8_t> packet);

}  // namespace corvessa
