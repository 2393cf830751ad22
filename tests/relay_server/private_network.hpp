// A network namespace of the test program's own, for tests that need client
// addresses this machine does not have (a whole IPv6 /64 of them). Entered
// by the calling thread before it makes any other, so every thread and child
// process the test starts afterwards (the relay too) lives in it; it is gone
// when the program ends. Needs root; tests without it skip what needs it.
//
// Only lo exists inside: a relay listening on [::] there is reachable from
// nowhere else, and the tests' traffic never leaves the namespace.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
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

// The namespace as a test program's environment: entered before any test
// runs (and before any thread is made, so every thread of the relay and of
// the clients lives in it). A program has one; its tests ask ready() and
// skip with why_not() when it is not.
class PrivateNetwork : public ::testing::Environment {
 public:
  explicit PrivateNetwork(std::vector<std::string> ipv6_addresses) : addresses_(std::move(ipv6_addresses)) {}

  void SetUp() override {
    why_not_ = enter_private_network(addresses_);
    ready_ = why_not_.empty();
  }

  static bool ready() { return ready_; }
  static const std::string& why_not() { return why_not_; }

 private:
  std::vector<std::string> addresses_;
  static inline bool ready_ = false;
  static inline std::string why_not_;
};

}  // namespace corvessa::testing
