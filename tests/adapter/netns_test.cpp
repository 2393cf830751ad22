// The real thing on Linux: the launcher's bring-up with the libwintun.so
// stand-in, inside a network namespace this test makes and removes.
//
//   test process (machine's own namespace; never touched)
//     └─ ip netns exec corvessa-test-<pid>  this binary, inner test only
//          ├─ TUN "Corvessa" 10.77.0.1/24   <- create_adapter
//          ├─ UDP socket -> 10.77.0.2:6112  -> read_packet
//          ├─ inject_packet 10.77.0.2 -> 10.77.0.1:10247 -> UDP socket
//          ├─ route 255.255.255.255/32 dev Corvessa  <- create_adapter
//          └─ add_host_route 198.51.100.7/32 dev Corvessa metric 1
//
// The outer test needs root and `ip netns`; without them it is skipped. The
// inner test runs only when the outer one starts it, and first makes sure
// that it really is inside that namespace.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "adapter/adapter.hpp"
#include "adapter/adapter_test_support.hpp"
#include "common/text.hpp"
#include "packet/packet.hpp"
#include "system/process.hpp"

namespace corvessa {
namespace {

using ::testing::HasSubstr;

constexpr const char* NAMESPACE_VARIABLE = "CORVESSA_TEST_NETNS";
constexpr auto PATIENCE = std::chrono::seconds(10);

Result<ProcessOutput> ip(const std::vector<std::string>& arguments) {
  return run_process(find_system_tool("ip").value_or("/usr/sbin/ip"), arguments);
}

bool ip_ok(const std::vector<std::string>& arguments) {
  auto output = ip(arguments);
  return output.ok() && output->exit_code == 0;
}

// Deletes the namespace however the test ends.
class Namespace {
 public:
  explicit Namespace(std::string name) : name_(std::move(name)) { created_ = ip_ok({"netns", "add", name_}); }
  ~Namespace() { remove(); }
  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  void remove() {
    if (created_) ip_ok({"netns", "delete", name_});
    created_ = false;
  }

 private:
  std::string name_;
  bool created_ = false;
};

TEST(AdapterNamespace, BringsUpAndRemovesTheAdapterInAFreshNamespace) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  if (!ip_ok({"netns", "list"})) GTEST_SKIP() << "ip netns is not available";

  Namespace ns("corvessa-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(ns.created());
  auto self = executable_path();
  ASSERT_TRUE(self.ok()) << self.error();

  ::setenv(NAMESPACE_VARIABLE, ns.name().c_str(), 1);
  auto inner = ip({"netns", "exec", ns.name(), self->string(), "--gtest_filter=AdapterInsideNamespace.*"});
  ::unsetenv(NAMESPACE_VARIABLE);
  ASSERT_TRUE(inner.ok()) << inner.error();
  EXPECT_EQ(inner->exit_code, 0) << inner->out << inner->err;
  // It ran and passed, rather than skipping.
  EXPECT_THAT(inner->out, HasSubstr("[       OK ] AdapterInsideNamespace.FullLifecycle")) << inner->out;

  ns.remove();
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns.name()));
  auto listed = ip({"netns", "list"});
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(listed->out, ::testing::Not(HasSubstr(ns.name())));
}

// Same device and inode: this process's network namespace is the named one.
bool inside(const std::string& name) {
  struct stat mine{};
  struct stat named{};
  if (::stat("/proc/self/ns/net", &mine) != 0 || ::stat(("/run/netns/" + name).c_str(), &named) != 0) return false;
  return mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

bool has_address(const char* interface_name, const char* address, const char* mask) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (std::string_view(entry->ifa_name) != interface_name) continue;
    char a[INET_ADDRSTRLEN] = {};
    char m[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr, a, sizeof a);
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr, m, sizeof m);
    found = found || (std::string_view(a) == address && std::string_view(m) == mask);
  }
  ::freeifaddrs(list);
  return found;
}

sockaddr_in socket_address(const char* address, std::uint16_t port) {
  sockaddr_in result{};
  result.sin_family = AF_INET;
  result.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &result.sin_addr);
  return result;
}

class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads until the datagram shows up (the kernel may send other packets into
// a fresh interface first); a reader that never sees it is stopped.
bool adapter_sees(Adapter& adapter, const UdpPacket& expected) {
  auto reader = std::async(std::launch::async, [&adapter, &expected] {
    for (;;) {
      auto packet = adapter.read_packet();
      if (!packet.ok() || !packet->has_value()) return false;
      if (auto udp = parse_udp_packet((*packet)->bytes()); udp && *udp == expected) return true;
    }
  });
  if (reader.wait_for(PATIENCE) != std::future_status::ready) (void)adapter.raise_stop();
  return reader.get();
}

TEST(AdapterInsideNamespace, FullLifecycle) {
  const char* name = std::getenv(NAMESPACE_VARIABLE);
  if (name == nullptr) GTEST_SKIP() << "runs only inside the namespace of AdapterNamespace";
  ASSERT_TRUE(inside(name)) << "not inside network namespace " << name;

  testing::LogFile log;
  auto created = create_adapter(CORVESSA_WINTUN_STANDIN, {10, 77, 0, 1}, {255, 255, 255, 0}, log.log());
  ASSERT_TRUE(created.ok()) << created.error();
  std::shared_ptr<Adapter> adapter = std::move(created).value();

  const unsigned index = ::if_nametoindex("Corvessa");
  ASSERT_NE(index, 0u);
  EXPECT_EQ(adapter->index(), index);
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("loading " + std::string(CORVESSA_WINTUN_STANDIN),
                                                  "creating adapter (first run installs the driver)",
                                                  "adapter 'Corvessa' up at 10.77.0.1 (index " +
                                                      std::to_string(index) + ")"));
  EXPECT_TRUE(has_address("Corvessa", "10.77.0.1", "255.255.255.0"));
  {
    // The game's broadcasts to 255.255.255.255 leave through the adapter.
    auto route = ip({"-4", "route", "show", "exact", "255.255.255.255/32"});
    ASSERT_TRUE(route.ok());
    EXPECT_THAT(route->out, HasSubstr("dev Corvessa"));
  }

  // What the system sends towards a peer comes out of read_packet.
  {
    Socket sender;
    const std::string text = "hello from the game";
    const sockaddr_in bind_to = socket_address("10.77.0.1", 6112);
    ASSERT_EQ(::bind(sender.fd(), reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to), 0);
    const sockaddr_in peer = socket_address("10.77.0.2", 6112);
    ASSERT_EQ(::sendto(sender.fd(), text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&peer),
                       sizeof peer),
              static_cast<ssize_t>(text.size()));
    const UdpPacket expected{{10, 77, 0, 1}, {10, 77, 0, 2}, 6112, 6112, {text.begin(), text.end()}};
    EXPECT_TRUE(adapter_sees(*adapter, expected));
  }

  // What the launcher injects arrives at a socket as if from the peer.
  {
    Socket receiver;
    const sockaddr_in bind_to = socket_address("10.77.0.1", 10247);
    ASSERT_EQ(::bind(receiver.fd(), reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to), 0);
    const timeval patience{static_cast<time_t>(PATIENCE.count()), 0};
    ASSERT_EQ(::setsockopt(receiver.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience), 0);
    const std::string text = "announcement from a peer";
    auto bytes = build_udp_packet({{10, 77, 0, 2}, {10, 77, 0, 1}, 4000, 10247, {text.begin(), text.end()}});
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(adapter->inject_packet(*bytes).ok());
    char buffer[256] = {};
    sockaddr_in from{};
    socklen_t from_size = sizeof from;
    const ssize_t n =
        ::recvfrom(receiver.fd(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    ASSERT_EQ(n, static_cast<ssize_t>(text.size())) << "nothing arrived";
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), text);
    char from_text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &from.sin_addr, from_text, sizeof from_text);
    EXPECT_STREQ(from_text, "10.77.0.2");
    EXPECT_EQ(ntohs(from.sin_port), 4000);
  }

  // A host route through the adapter.
  {
    const Status routed = adapter->add_host_route({198, 51, 100, 7});
    ASSERT_TRUE(routed.ok()) << routed.error();
    auto route = ip({"-4", "route", "show", "exact", "198.51.100.7/32"});
    ASSERT_TRUE(route.ok());
    EXPECT_THAT(route->out, HasSubstr("dev Corvessa"));
    EXPECT_THAT(route->out, HasSubstr("metric 1"));
  }

  // The last holder removes the interface, and its routes with it.
  adapter.reset();
  EXPECT_EQ(::if_nametoindex("Corvessa"), 0u);
  auto broadcast_route = ip({"-4", "route", "show", "exact", "255.255.255.255/32"});
  ASSERT_TRUE(broadcast_route.ok());
  EXPECT_EQ(broadcast_route->out, "");
}

}  // namespace
}  // namespace corvessa
