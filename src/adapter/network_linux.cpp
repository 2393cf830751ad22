// On Linux the address and the route are set with iproute2's ip, through the
// same loop and texts as netsh on Windows.
#include <net/if.h>

#include <cerrno>
#include <thread>

#include "adapter/network_setup.hpp"
#include "adapter/platform.hpp"

namespace corvessa {
namespace {

Result<ProcessOutput> run_ip(const std::vector<std::string>& arguments) { return run_system_tool("ip", arguments); }

}  // namespace

NetworkSetup system_network_setup() {
  return NetworkSetup{
      .interface_index = interface_index,
      .run_address_tool = run_ip,
      .pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
  };
}

std::vector<std::string> address_tool_arguments(std::uint32_t /*index*/, const Ipv4& address, const Ipv4& mask) {
  return ip_address_arguments(ADAPTER_NAME, address, mask);
}

std::vector<std::string> broadcast_preference_arguments(std::uint32_t /*index*/) {
  return ip_broadcast_route_arguments(ADAPTER_NAME);
}

Status Adapter::add_host_route(const Ipv4& destination) const {
  // The route goes to this adapter's interface, found by its index.
  char name[IF_NAMESIZE] = {};
  if (::if_indextoname(index(), name) == nullptr) return fail(system_error_text(errno));
  auto output = run_ip(ip_route_arguments(destination, name));
  if (!output) return fail("could not run ip: " + output.error());
  if (output->exit_code != 0) return fail(tool_failure_text(*output));
  return {};
}

}  // namespace corvessa
