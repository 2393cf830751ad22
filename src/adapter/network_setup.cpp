/*
 * Builds the argument lists and the PowerShell script for the system's network tools, and runs two
 * of the bring-up steps. set_address comes first, and its failure ends bring-up;
 * prefer_adapter_for_broadcasts follows once the session has started, and its failure is only
 * logged. Both use the runner they are given and take a non-zero exit code as a refusal. No state
 * is kept between calls.
 */
#include "adapter/network_setup.hpp"

#include <bit>

#include "common/big_endian.hpp"
#include "common/text.hpp"

namespace corvessa {
namespace {

std::uint32_t to_host_order(const Ipv4& address) {
  return load_be32(address.data());
}

std::string trimmed(const std::string& bytes) { return std::string(trim_unicode(utf8_lossy(bytes))); }

}  // namespace

// name= carries the interface index, so another adapter with the same name cannot be configured by
// mistake.
std::vector<std::string> netsh_address_arguments(std::uint32_t index, const Ipv4& address, const Ipv4& mask) {
  return {"interface",
          "ipv4",
          "set",
          "address",
          "name=" + std::to_string(index),
          "source=static",
          "address=" + format_ipv4(address),
          "mask=" + format_ipv4(mask)};
}

std::vector<std::string> ip_address_arguments(std::string_view interface_name, const Ipv4& address,
                                              const Ipv4& mask) {
  const std::uint32_t bits = to_host_order(mask);
  const int prefix = std::countl_one(bits);
  const bool contiguous = prefix == 32 || (bits << prefix) == 0;
  const std::string length = contiguous ? std::to_string(prefix) : format_ipv4(mask);
  return {"address", "replace", format_ipv4(address) + "/" + length, "dev", std::string(interface_name)};
}

std::string tool_failure_text(const ProcessOutput& output) { return trimmed(output.out) + trimmed(output.err); }

Status set_address(const ToolRunner& run, const Pause& pause, const std::vector<std::string>& arguments,
                   std::uint32_t index, const Ipv4& address, const Ipv4& mask) {
  std::string last_failure;
  for (int attempt = 0; attempt < ADDRESS_ATTEMPTS; ++attempt) {
    auto output = run(arguments);
    if (!output) return output.failure();
    if (output->exit_code == 0) return {};
    // Each refusal overwrites the one before, so the final message carries the last attempt's
    // text.
    last_failure = tool_failure_text(*output);
    // Right after creation the system may not have finished registering the
    // interface; the pause gives it time, also after the last try, so that
    // the whole step takes as long as ten attempts do.
    pause(ADDRESS_RETRY_PAUSE);
  }
  return fail("netsh could not set " + format_ipv4(address) + "/" + format_ipv4(mask) + " on interface " +
              std::to_string(index) + ": " + last_failure);
}

std::vector<std::string> netsh_metric_arguments(std::uint32_t index) {
  return {"interface", "ipv4", "set", "interface", std::to_string(index), "metric=1"};
}

std::vector<std::string> ip_broadcast_route_arguments(std::string_view interface_name) {
  return {"route", "replace", "255.255.255.255/32", "dev", std::string(interface_name), "metric", "0"};
}

void prefer_adapter_for_broadcasts(const ToolRunner& run, std::uint32_t index, const Log& log) {
  auto output = run(broadcast_preference_arguments(index));
  std::string failure;
  if (!output) {
    failure = output.error();
  } else if (output->exit_code != 0) {
    failure = tool_failure_text(*output);
  } else {
    return;
  }
  log.line("could not send the game's broadcasts into the adapter (" + failure +
           "); other players may not see its matches");
}

std::string host_route_script(const Ipv4& destination, std::uint32_t index) {
  // Stop turns a cmdlet error into a terminating one, so the script ends there instead of carrying
  // on.
  return "New-NetRoute -DestinationPrefix '" + format_ipv4(destination) + "/32' -InterfaceIndex " +
         std::to_string(index) +
         " -NextHop '0.0.0.0' -RouteMetric 1 -PolicyStore ActiveStore -ErrorAction Stop | Out-Null";
}

// With replace, adding a route that is already there succeeds.
std::vector<std::string> ip_route_arguments(const Ipv4& destination, std::string_view interface_name) {
  return {"route", "replace", format_ipv4(destination) + "/32", "dev", std::string(interface_name), "metric", "1"};
}

}  // namespace corvessa
