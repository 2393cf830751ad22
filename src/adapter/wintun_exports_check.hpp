// Included at the end of a Wintun of our own (the Linux stand-in, the tests'
// fake), after its exports are defined: each must have exactly the type the
// launcher calls it by, or the launcher would call it wrongly through
// GetProcAddress/dlsym with no compiler to tell. An implementation that
// leaves WintunSendPacket out on purpose defines
// CORVESSA_WINTUN_WITHOUT_SEND_PACKET first.
#pragma once

#include <type_traits>

#include "adapter/wintun_api.hpp"

static_assert(std::is_same_v<decltype(&WintunCreateAdapter), WintunCreateAdapterFunc>);
static_assert(std::is_same_v<decltype(&WintunCloseAdapter), WintunCloseAdapterFunc>);
static_assert(std::is_same_v<decltype(&WintunOpenAdapter), WintunOpenAdapterFunc>);
static_assert(std::is_same_v<decltype(&WintunGetAdapterLUID), WintunGetAdapterLuidFunc>);
static_assert(std::is_same_v<decltype(&WintunGetRunningDriverVersion), WintunGetRunningDriverVersionFunc>);
static_assert(std::is_same_v<decltype(&WintunDeleteDriver), WintunDeleteDriverFunc>);
static_assert(std::is_same_v<decltype(&WintunSetLogger), WintunSetLoggerFunc>);
static_assert(std::is_same_v<decltype(&WintunStartSession), WintunStartSessionFunc>);
static_assert(std::is_same_v<decltype(&WintunEndSession), WintunEndSessionFunc>);
static_assert(std::is_same_v<decltype(&WintunGetReadWaitEvent), WintunGetReadWaitEventFunc>);
static_assert(std::is_same_v<decltype(&WintunReceivePacket), WintunReceivePacketFunc>);
static_assert(std::is_same_v<decltype(&WintunReleaseReceivePacket), WintunReleaseReceivePacketFunc>);
static_assert(std::is_same_v<decltype(&WintunAllocateSendPacket), WintunAllocateSendPacketFunc>);
#ifndef CORVESSA_WINTUN_WITHOUT_SEND_PACKET
static_assert(std::is_same_v<decltype(&WintunSendPacket), WintunSendPacketFunc>);
#endif
