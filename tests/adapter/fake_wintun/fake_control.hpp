// The one extra export of the fake Wintun library, through which a test
// scripts it and reads what the binding did:
//
//   "reset"              forget calls, queued and sent packets, failures
//   "queue" + bytes      add a packet to the receive ring, signal the event
//   "wake"               signal the read-wait event with no packet
//   "fail <Export> <n>"  the next call of that export fails with error n
//   "calls"              reply: one line per call so far, oldest first
//   "sent <i>"           reply: the bytes of the i-th sent packet
//   "live"               reply: "adapters=<n> sessions=<n> packets=<n>" (open
//                        handles, received packets not yet released)
//
// The reply is copied into `reply` up to `reply_size` bytes; the return value
// is the full reply length, so a caller can ask again with more room.
#pragma once

#include <cstdint>

extern "C" {
using FakeWintunControlFunc = std::uint32_t (*)(const char* command, const std::uint8_t* data, std::uint32_t size,
                                                char* reply, std::uint32_t reply_size);
}

inline constexpr const char* FAKE_WINTUN_CONTROL = "FakeWintunControl";

// The LUID the fake gives every adapter it creates.
inline constexpr std::uint64_t FAKE_ADAPTER_LUID = 0x0006000000000017;
