// The adapter's address and host routes, set with the system's own tools,
// and the seams through which bring-up reaches them, so that the retry loop
// can be exercised without running netsh (ip) or sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/adapter.hpp"
#include "common/result.hpp"
#include "log/log.hpp"
#include "packet/packet.hpp"
#include "packet/virtual_lan.hpp"
#include "system/process.hpp"

namespace corvessa {

inline constexpr int ADDRESS_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds ADDRESS_RETRY_PAUSE{500};

// Runs the address tool once with these arguments; fails only when the tool
// cannot be started (the system's error text).
using ToolRunner = std::function<Result<ProcessOutput>(const std::vector<std::string>& arguments)>;
using Pause = std::function<void(std::chrono::milliseconds)>;

// Everything bring-up asks of the system's network configuration.
struct NetworkSetup {
  std::function<Result<std::uint32_t>(std::uint64_t luid)> interface_index;
  ToolRunner run_address_tool;
  Pause pause;
};

// The real ones: the platform's index lookup, netsh (Linux: ip) run with
// run_system_tool, and a sleep.
NetworkSetup system_network_setup();

// create_adapter with the system side replaced; create_adapter itself passes
// system_network_setup().
Result<std::shared_ptr<Adapter>> create_adapter(const std::filesystem::path& wintun, const Ipv4& address,
                                                const Ipv4& mask, const Log& log, const NetworkSetup& setup);

// netsh interface ipv4 set address name=<index> source=static address=<a> mask=<m>
std::vector<std::string> netsh_address_arguments(std::uint32_t index, const Ipv4& address, const Ipv4& mask);
// ip address replace <a>/<prefix> dev <interface> (a mask that is not a run
// of leading ones is passed in dotted form, for ip to judge).
std::vector<std::string> ip_address_arguments(std::string_view interface_name, const Ipv4& address,
                                              const Ipv4& mask);
// The platform's choice of the two above.
std::vector<std::string> address_tool_arguments(std::uint32_t index, const Ipv4& address, const Ipv4& mask);

// Windows sends a datagram to 255.255.255.255 from a socket bound to the any
// address out of one interface only, the one with the lowest metric, and a
// virtual adapter on the automatic metric usually loses to the physical one:
// the game's LAN broadcasts would never reach the room. While the adapter
// exists it gets the lowest metric:
//   netsh interface ipv4 set interface <index> metric=1
std::vector<std::string> netsh_metric_arguments(std::uint32_t index);
// Linux picks the interface by route, so the equivalent there is a route for
// the limited broadcast address through the adapter, which wins over any
// default route by its length:
//   ip route replace 255.255.255.255/32 dev <interface> metric 0
std::vector<std::string> ip_broadcast_route_arguments(std::string_view interface_name);
// The platform's choice of the two above, run with the address tool.
std::vector<std::string> broadcast_preference_arguments(std::uint32_t index);

// Runs the broadcast step once. A failure is only a warning, logged as
// "could not send the game's broadcasts into the adapter ({}); other players
// may not see its matches" with the tool's text: everything but the game's
// LAN broadcasts works without it.
void prefer_adapter_for_broadcasts(const ToolRunner& run, std::uint32_t index, const Log& log);

// A failed run's text: standard output trimmed, directly followed by
// standard error trimmed (no separator).
std::string tool_failure_text(const ProcessOutput& output);

// Up to ADDRESS_ATTEMPTS runs of the address tool, each failed one followed
// by a pause, the last one included. A tool that cannot be started ends it
// at once with the system's text; ten refusals end it with
// "netsh could not set {}/{} on interface {}: {}".
Status set_address(const ToolRunner& run, const Pause& pause, const std::vector<std::string>& arguments,
                   std::uint32_t index, const Ipv4& address, const Ipv4& mask);

// The PowerShell script that adds destination/32 through the interface in
// the active store only.
std::string host_route_script(const Ipv4& destination, std::uint32_t index);
// ip route replace <destination>/32 dev <interface> metric 1
std::vector<std::string> ip_route_arguments(const Ipv4& destination, std::string_view interface_name);

}  // namespace corvessa
