// wintun.dll for Linux: the fourteen Wintun exports over /dev/net/tun, so
// that the launcher's loading, session and receive code runs unchanged.
//
// An adapter is a TUN interface (no packet information header, so reads and
// writes are bare IP packets, as in Wintun's rings) named after the adapter.
// It is brought up when a session starts, taken down when it ends, and gone
// when the adapter is closed, because the descriptor is its only owner.
// Failures leave errno set, where Wintun leaves the thread's last error; an
// empty receive ring is WINTUN_NO_MORE_ITEMS.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "adapter/wintun_api.hpp"

#define WINTUN_EXPORT extern "C" __attribute__((visibility("default")))

struct CorvessaWintunAdapter {
  int tun = -1;
  char name[IFNAMSIZ] = {};
  bool has_session = false;
};

struct CorvessaWintunSession {
  CorvessaWintunAdapter* adapter = nullptr;
  // One reader at a time, as with Wintun; each packet is copied out of it
  // into an allocation of its own, so packets may be released in any order.
  std::uint8_t scratch[corvessa::WINTUN_MAX_IP_PACKET_SIZE];
};

namespace {

using corvessa::WINTUN_MAX_IP_PACKET_SIZE;
using corvessa::WINTUN_MAX_RING_CAPACITY;
using corvessa::WINTUN_MIN_RING_CAPACITY;
using corvessa::WINTUN_NO_MORE_ITEMS;

std::atomic<WintunLoggerCallback> logger{nullptr};

// Hands a message to the caller's logger, keeping errno as it was: a log
// line must never change the error a caller is about to read.
void log(WintunLogLevel level, std::string_view text) {
  const WintunLoggerCallback callback = logger.load();
  if (callback == nullptr) return;
  const int saved = errno;
  std::u16string message(text.begin(), text.end());  // our texts are ASCII
  // Wintun's time stamps count 100 ns units since 1601-01-01.
  const auto since_1970 = std::chrono::system_clock::now().time_since_epoch();
  const auto units = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>>(
                         since_1970).count() + 116444736000000000LL;
  callback(level, static_cast<std::uint64_t>(units), message.c_str());
  errno = saved;
}

// The interface name from Wintun's UTF-16 name: printable ASCII without
// blanks or slashes, shorter than IFNAMSIZ. Anything else is refused rather
// than mangled into some other name.
bool interface_name(const WintunChar* name, char (&out)[IFNAMSIZ]) {
  if (name == nullptr) return false;
  std::size_t length = 0;
  for (; name[length] != 0; ++length) {
    const char16_t c = name[length];
    if (length + 1 >= IFNAMSIZ || c <= u' ' || c > u'~' || c == u'/') return false;
    out[length] = static_cast<char>(c);
  }
  out[length] = '\0';
  return length > 0;
}

// Sets or clears IFF_UP through a throwaway socket of the caller's network
// namespace, the one the TUN interface was created in.
bool set_up(const char* name, bool up) {
  const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (control < 0) return false;
  ifreq request{};
  // Zeroed above, so the name stays terminated when it is cut.
  std::memcpy(request.ifr_name, name, ::strnlen(name, IFNAMSIZ - 1));
  bool ok = ::ioctl(control, SIOCGIFFLAGS, &request) == 0;
  if (ok) {
    request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP) : (request.ifr_flags & ~IFF_UP));
    ok = ::ioctl(control, SIOCSIFFLAGS, &request) == 0;
  }
  const int saved = errno;
  ::close(control);
  errno = saved;
  return ok;
}

// A send packet carries its length in front of the bytes the caller fills.
constexpr std::size_t SEND_HEADER = 16;  // keeps the packet bytes 16-byte aligned

}  // namespace

WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const WintunChar* name, const WintunChar* /*tunnel_type*/,
                                                        const WintunGuid* /*requested_guid*/) {
  auto* adapter = new (std::nothrow) CorvessaWintunAdapter;
  if (adapter == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!interface_name(name, adapter->name)) {
    delete adapter;
    errno = EINVAL;
    return nullptr;
  }
  // Non-blocking, so that an empty queue is a "no more items" answer, and
  // close-on-exec, so that no child process keeps the interface alive.
  adapter->tun = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (adapter->tun < 0) {
    const int saved = errno;
    log(WINTUN_LOG_ERR, "cannot open /dev/net/tun");
    delete adapter;
    errno = saved;
    return nullptr;
  }
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The name was checked to fit with its terminator; copy it whole.
  static_assert(sizeof request.ifr_name == sizeof adapter->name);
  std::memcpy(request.ifr_name, adapter->name, sizeof request.ifr_name);
  if (::ioctl(adapter->tun, TUNSETIFF, &request) != 0) {
    const int saved = errno;
    log(WINTUN_LOG_ERR, std::string("cannot create TUN interface ") + adapter->name);
    ::close(adapter->tun);
    delete adapter;
    errno = saved;
    return nullptr;
  }
  log(WINTUN_LOG_INFO, std::string("created TUN interface ") + adapter->name);
  return adapter;
}

WINTUN_EXPORT void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) {
  if (adapter == nullptr) return;
  // Closing the only descriptor of a non-persistent TUN interface removes it.
  ::close(adapter->tun);
  log(WINTUN_LOG_INFO, std::string("removed TUN interface ") + adapter->name);
  delete adapter;
}

// Attaching to a TUN interface that another process owns is not possible.
WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const WintunChar* /*name*/) {
  errno = ENOTSUP;
  return nullptr;
}

// The nearest thing to a LUID here is the interface index.
WINTUN_EXPORT void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, WintunLuid* luid) {
  if (luid == nullptr) return;
  luid->value = adapter == nullptr ? 0 : ::if_nametoindex(adapter->name);
}

// No driver is loaded, which is what a zero version says.
WINTUN_EXPORT WintunDword WintunGetRunningDriverVersion() {
  errno = ENOENT;
  return 0;
}

// There is no driver package of ours to remove.
WINTUN_EXPORT WintunBool WintunDeleteDriver() {
  errno = ENOTSUP;
  return 0;
}

WINTUN_EXPORT void WintunSetLogger(WintunLoggerCallback new_logger) { logger.store(new_logger); }

WINTUN_EXPORT WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, WintunDword capacity) {
  // The same capacity rule as Wintun's, so a wrong value is caught here too.
  const bool power_of_two = capacity != 0 && (capacity & (capacity - 1)) == 0;
  if (adapter == nullptr || !power_of_two || capacity < WINTUN_MIN_RING_CAPACITY ||
      capacity > WINTUN_MAX_RING_CAPACITY) {
    errno = EINVAL;
    return nullptr;
  }
  if (adapter->has_session) {
    errno = EBUSY;
    return nullptr;
  }
  auto* session = new (std::nothrow) CorvessaWintunSession;
  if (session == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!set_up(adapter->name, true)) {
    const int saved = errno;
    log(WINTUN_LOG_ERR, std::string("cannot bring up ") + adapter->name);
    delete session;
    errno = saved;
    return nullptr;
  }
  session->adapter = adapter;
  adapter->has_session = true;
  return session;
}

WINTUN_EXPORT void WintunEndSession(WINTUN_SESSION_HANDLE session) {
  if (session == nullptr) return;
  set_up(session->adapter->name, false);
  session->adapter->has_session = false;
  delete session;
}

// The TUN descriptor itself: it polls readable exactly while packets wait.
WINTUN_EXPORT WintunEvent WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session) {
  return corvessa::wintun_event_from_descriptor(session->adapter->tun);
}

WINTUN_EXPORT std::uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE session, WintunDword* packet_size) {
  ssize_t n;
  do {
    n = ::read(session->adapter->tun, session->scratch, sizeof session->scratch);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) errno = static_cast<int>(WINTUN_NO_MORE_ITEMS);
    return nullptr;
  }
  auto* packet = static_cast<std::uint8_t*>(std::malloc(n > 0 ? static_cast<std::size_t>(n) : 1));
  if (packet == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(packet, session->scratch, static_cast<std::size_t>(n));
  *packet_size = static_cast<WintunDword>(n);
  return packet;
}

WINTUN_EXPORT void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE /*session*/, const std::uint8_t* packet) {
  std::free(const_cast<std::uint8_t*>(packet));
}

WINTUN_EXPORT std::uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE /*session*/, WintunDword packet_size) {
  if (packet_size == 0 || packet_size > WINTUN_MAX_IP_PACKET_SIZE) {
    errno = EINVAL;
    return nullptr;
  }
  auto* block = static_cast<std::uint8_t*>(std::malloc(SEND_HEADER + packet_size));
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(block, &packet_size, sizeof packet_size);
  return block + SEND_HEADER;
}

WINTUN_EXPORT void WintunSendPacket(WINTUN_SESSION_HANDLE session, const std::uint8_t* packet) {
  auto* block = const_cast<std::uint8_t*>(packet) - SEND_HEADER;
  WintunDword size = 0;
  std::memcpy(&size, block, sizeof size);
  // Like Wintun, sending cannot fail from the caller's side: a packet the
  // kernel refuses (malformed, interface down) is dropped.
  ssize_t n;
  do {
    n = ::write(session->adapter->tun, packet, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) log(WINTUN_LOG_WARN, std::string("dropped a packet: ") + std::strerror(errno));
  std::free(block);
}

#include "adapter/wintun_exports_check.hpp"
