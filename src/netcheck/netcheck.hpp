// Answers the game's internet connectivity check (an HTTP request over TCP to
// one fixed address, port 80) from inside the launcher: a stateless TCP
// responder that replies "200 OK" with an empty body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "packet/packet.hpp"

namespace corvessa {

// The address the game contacts (build setting CORVESSA_CHECK_ADDRESS).
Ipv4 check_address();

// The reply packet for a packet the system sent into the adapter, or nothing
// when the packet is not for the responder or needs no answer. Pure.
// A reply is a complete IPv4/TCP packet of 40 bytes, or 97 when it carries the
// response, with both checksums filled; building it is the only allocation.
// Malformed packets of any length are refused, never read past their end.
std::optional<std::vector<std::uint8_t>> answer_connectivity_check(std::span<const std::uint8_t> packet);

// Whether one segment's payload holds a whole request (header and body).
// Nothing is remembered between segments; no allocation.
bool request_complete(std::span<const std::uint8_t> payload);

}  // namespace corvessa
