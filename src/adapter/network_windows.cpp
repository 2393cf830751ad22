/*
 * Binds the adapter's network setup to Windows: netsh sets the address and the metric, PowerShell
 * adds host routes, and the pause sleeps the calling thread. The interface is named by its index
 * throughout.
 */
#include <thread>

#include "adapter/network_setup.hpp"
#include "adapter/platform.hpp"
#include "system/system.hpp"

namespace corvessa {

NetworkSetup system_network_setup() {
  return NetworkSetup{
      .interface_index = interface_index,
      .run_address_tool = [](const std::vector<std::string>& arguments) { return run_system_tool("netsh", arguments); },
      .pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

std::vector<std::string> address_tool_arguments(std::uint32_t index, const Ipv4& address, const Ipv4& mask) {
  return netsh_address_arguments(index, address, mask);
}

std::vector<std::string> broadcast_preference_arguments(std::uint32_t index) {
  return netsh_metric_arguments(index);
}

// Uses the index stored at bring-up and makes a single attempt, without the retries set_address
// has.
Status Adapter::add_host_route(const Ipv4& destination) const {
  // The runner's output is not needed; its failure text is the route's.
  auto output = run_powershell(host_route_script(destination, index()));
  if (!output) return output.failure();
  return {};
}

}  // namespace corvessa
