// A network namespace of the test program's own, for tests that need client
// addresses this machine does not have (a whole IPv6 /64 of them). Entered
// by the calling thread before it makes any other, so every thread and child
// process the test starts afterwards (the relay too) lives in it; it is gone
// when the program ends. Needs root; tests without it skip what needs it.
//
// Only lo exists inside: a relay listening on [::] there is reachable from
// nowhere else, and the tests' traffic never leaves the namespace.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace corvessa::testing {

// Enters a fresh namespace, brings lo up and gives it `ipv6_addresses`
// (each as a /128). Empty on success, otherwise why not.
inline std::string enter_private_network(const std::vector<std::string>& ipv6_addresses) {
  if (::geteuid() != 0) return "needs root for a network namespace of its own";
  if (::unshare(CLONE_NEWNET) != 0) return "cannot make a network namespace";
  std::vector<std::string> commands = {"ip link set lo up"};
  for (const auto& address : ipv6_addresses) commands.push_back("ip -6 addr add " + address + "/128 dev lo");
  for (const auto& command : commands) {
    std::printf("+ %s\n", command.c_str());
    if (std::system(command.c_str()) != 0) return "failed: " + command;
  }
  std::fflush(stdout);
  return {};
}

}  // namespace corvessa::testing
