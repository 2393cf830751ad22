// The fourteen functions wintun.dll exports, declared by us from Wintun's
// published API reference, with types of our own. The launcher only ever
// reaches them through pointers resolved at run time; the Linux stand-in and
// the test library define them with exactly these types (each checks itself
// against the aliases below at compile time).
//
// Conventions that hold for every function, as Wintun documents them:
// - a null handle or pointer result means failure, and the reason is the
//   thread's last error (GetLastError on Windows; errno in our Linux stand-in);
// - names and tunnel types are zero-terminated UTF-16;
// - WintunReceivePacket reports an empty ring with WINTUN_NO_MORE_ITEMS;
// - WintunGetReadWaitEvent gives an event the caller waits on but never closes;
// - every received packet goes back with WintunReleaseReceivePacket, every
//   allocated send packet is handed over with WintunSendPacket, in order.
#pragma once

#include <cstdint>

// The ABI facts that differ between the two platforms, and nothing else.
#if defined(_WIN32)
#define CORVESSA_WINTUN_CALL __stdcall  // WINAPI and CALLBACK
#else
#include <cerrno>
#define CORVESSA_WINTUN_CALL
#endif

namespace corvessa {

// Ring capacities WintunStartSession accepts: powers of two in this range.
inline constexpr std::uint32_t WINTUN_MIN_RING_CAPACITY = 0x20000;
inline constexpr std::uint32_t WINTUN_MAX_RING_CAPACITY = 0x4000000;
// The largest layer-3 packet a session carries.
inline constexpr std::uint32_t WINTUN_MAX_IP_PACKET_SIZE = 0xFFFF;

}  // namespace corvessa

extern "C" {

// Opaque handles; only the library looks inside.
struct CorvessaWintunAdapter;
struct CorvessaWintunSession;
using WINTUN_ADAPTER_HANDLE = CorvessaWintunAdapter*;
using WINTUN_SESSION_HANDLE = CorvessaWintunSession*;

using WintunChar = char16_t;      // WCHAR: a UTF-16 code unit
using WintunDword = std::uint32_t;  // DWORD
using WintunBool = int;           // BOOL
// HANDLE of an event on Windows; the Linux stand-in carries a pollable file
// descriptor in it (see wintun_event_descriptor).
using WintunEvent = void*;

// GUID, laid out as Windows lays it out (16 bytes, passed by pointer).
struct WintunGuid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};
static_assert(sizeof(WintunGuid) == 16);

// NET_LUID, a 64-bit value (passed by pointer).
struct WintunLuid {
  std::uint64_t value;
};
static_assert(sizeof(WintunLuid) == 8);

// WINTUN_LOGGER_LEVEL, a C enum.
using WintunLogLevel = int;
inline constexpr WintunLogLevel WINTUN_LOG_INFO = 0;
inline constexpr WintunLogLevel WINTUN_LOG_WARN = 1;
inline constexpr WintunLogLevel WINTUN_LOG_ERR = 2;

// Called by the library with a level, a time stamp (100 ns units since 1601)
// and a zero-terminated message.
using WintunLoggerCallback = void(CORVESSA_WINTUN_CALL*)(WintunLogLevel level, std::uint64_t timestamp,
                                                          const WintunChar* message);

// Creates an adapter; null on failure. The first creation installs the driver.
using WintunCreateAdapterFunc = WINTUN_ADAPTER_HANDLE(CORVESSA_WINTUN_CALL*)(const WintunChar* name,
                                                                             const WintunChar* tunnel_type,
                                                                             const WintunGuid* requested_guid);
// Opens an existing adapter by name; null on failure.
using WintunOpenAdapterFunc = WINTUN_ADAPTER_HANDLE(CORVESSA_WINTUN_CALL*)(const WintunChar* name);
// Releases the handle; an adapter made by WintunCreateAdapter is removed.
using WintunCloseAdapterFunc = void(CORVESSA_WINTUN_CALL*)(WINTUN_ADAPTER_HANDLE adapter);
// Removes the driver when no adapter uses it; false on failure.
using WintunDeleteDriverFunc = WintunBool(CORVESSA_WINTUN_CALL*)();
using WintunGetAdapterLuidFunc = void(CORVESSA_WINTUN_CALL*)(WINTUN_ADAPTER_HANDLE adapter, WintunLuid* luid);
// The loaded driver's version; 0 on failure.
using WintunGetRunningDriverVersionFunc = WintunDword(CORVESSA_WINTUN_CALL*)();
// Replaces the library's logger for the whole process; null restores silence.
using WintunSetLoggerFunc = void(CORVESSA_WINTUN_CALL*)(WintunLoggerCallback logger);
// Starts the packet session; null on failure.
using WintunStartSessionFunc = WINTUN_SESSION_HANDLE(CORVESSA_WINTUN_CALL*)(WINTUN_ADAPTER_HANDLE adapter,
                                                                            WintunDword capacity);
using WintunEndSessionFunc = void(CORVESSA_WINTUN_CALL*)(WINTUN_SESSION_HANDLE session);
using WintunGetReadWaitEventFunc = WintunEvent(CORVESSA_WINTUN_CALL*)(WINTUN_SESSION_HANDLE session);
// The next packet and its size; null with WINTUN_NO_MORE_ITEMS when the ring
// is empty, null with another error when the session is broken.
using WintunReceivePacketFunc = std::uint8_t*(CORVESSA_WINTUN_CALL*)(WINTUN_SESSION_HANDLE session,
                                                                     WintunDword* packet_size);
using WintunReleaseReceivePacketFunc = void(CORVESSA_WINTUN_CALL*)(WINTUN_SESSION_HANDLE session,
                                                                   const std::uint8_t* packet);
// Room for one packet of packet_size bytes to fill; null on failure.
using WintunAllocateSendPacketFunc = std::uint8_t*(CORVESSA_WINTUN_CALL*)(WINTUN_SESSION_HANDLE session,
                                                                          WintunDword packet_size);
using WintunSendPacketFunc = void(CORVESSA_WINTUN_CALL*)(WINTUN_SESSION_HANDLE session, const std::uint8_t* packet);

}  // extern "C"

namespace corvessa {

#if defined(_WIN32)
// ERROR_NO_MORE_ITEMS: the receive ring holds no packet right now.
inline constexpr std::uint32_t WINTUN_NO_MORE_ITEMS = 259;
// ERROR_BUFFER_OVERFLOW from WintunAllocateSendPacket: the send ring is full.
inline constexpr std::uint32_t WINTUN_RING_FULL = 111;
#else
// The errno our Linux stand-in (and test library) leaves when the receive
// ring is empty; the binding compares against this one value.
inline constexpr std::uint32_t WINTUN_NO_MORE_ITEMS = EAGAIN;
// The errno the test library leaves when its send ring is full. (The
// stand-in never reports it: the kernel's own queue drops instead.)
inline constexpr std::uint32_t WINTUN_RING_FULL = ENOBUFS;

// On Linux the read-wait "event" is a descriptor that polls readable while
// packets wait, carried in the pointer-sized handle.
inline WintunEvent wintun_event_from_descriptor(int descriptor) {
  return reinterpret_cast<WintunEvent>(static_cast<std::intptr_t>(descriptor));
}
inline int wintun_event_descriptor(WintunEvent event) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(event));
}
#endif

// The resolved exports of one loaded library.
struct WintunFunctions {
  WintunCreateAdapterFunc create_adapter = nullptr;
  WintunCloseAdapterFunc close_adapter = nullptr;
  WintunOpenAdapterFunc open_adapter = nullptr;
  WintunGetAdapterLuidFunc get_adapter_luid = nullptr;
  WintunGetRunningDriverVersionFunc get_running_driver_version = nullptr;
  WintunDeleteDriverFunc delete_driver = nullptr;
  WintunSetLoggerFunc set_logger = nullptr;
  WintunStartSessionFunc start_session = nullptr;
  WintunEndSessionFunc end_session = nullptr;
  WintunGetReadWaitEventFunc get_read_wait_event = nullptr;
  WintunReceivePacketFunc receive_packet = nullptr;
  WintunReleaseReceivePacketFunc release_receive_packet = nullptr;
  WintunAllocateSendPacketFunc allocate_send_packet = nullptr;
  WintunSendPacketFunc send_packet = nullptr;
};

}  // namespace corvessa
