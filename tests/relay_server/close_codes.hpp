// The WebSocket close codes the relay sends (RFC 6455), as numbers: the
// tests hold the relay to what goes on the wire, apart from the enum the
// relay itself spells them with.
#pragma once

#include <cstdint>

namespace corvessa::testing {

constexpr std::uint16_t CLOSE_NORMAL = 1000;
constexpr std::uint16_t CLOSE_GOING_AWAY = 1001;
constexpr std::uint16_t CLOSE_UNSUPPORTED_DATA = 1003;
constexpr std::uint16_t CLOSE_BAD_PAYLOAD = 1007;
constexpr std::uint16_t CLOSE_POLICY = 1008;
constexpr std::uint16_t CLOSE_TOO_BIG = 1009;

}  // namespace corvessa::testing
