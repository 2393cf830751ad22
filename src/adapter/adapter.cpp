// Adapter bring-up and the packet session: the same code on both platforms.
// Only the library loader, the event wait, the index lookup, the random GUID
// and the address tool differ, each in a platform file.
#include "adapter/adapter.hpp"

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "adapter/network_setup.hpp"
#include "adapter/platform.hpp"
#include "adapter/released_wintun.hpp"
#include "adapter/wintun_library.hpp"
#include "common/text.hpp"

namespace corvessa {
namespace {

// 64 MiB: the largest ring Wintun offers, so a burst of game traffic while
// the bridge is busy with the relay does not overflow it.
constexpr WintunDword RING_CAPACITY = 0x4000000;
static_assert(RING_CAPACITY >= WINTUN_MIN_RING_CAPACITY && RING_CAPACITY <= WINTUN_MAX_RING_CAPACITY);

// WintunReceivePacket calls in a row on an empty ring before waiting: the
// ring often fills again within a few calls, and a wait costs more.
constexpr int RECEIVE_TRIES = 5;

// The library's messages are not for the player; the logger is only there so
// that no message goes anywhere.
void CORVESSA_WINTUN_CALL discard_wintun_message(WintunLogLevel, std::uint64_t, const WintunChar*) {}

// The logger is process-wide state of the library, set once before the
// first creation.
void set_logger_once(const WintunFunctions& functions) {
  static std::atomic<bool> done{false};
  if (!done.exchange(true)) functions.set_logger(&discard_wintun_message);
}

// Owns a created adapter; closing it removes the adapter from the system.
class AdapterHandle {
 public:
  AdapterHandle(std::shared_ptr<const WintunLibrary> library, WINTUN_ADAPTER_HANDLE handle)
      : library_(std::move(library)), handle_(handle) {}
  AdapterHandle(AdapterHandle&& other) noexcept
      : library_(std::move(other.library_)), handle_(std::exchange(other.handle_, nullptr)) {}
  AdapterHandle& operator=(AdapterHandle&&) = delete;
  ~AdapterHandle() {
    if (handle_ != nullptr) library_->functions().close_adapter(handle_);
  }
  WINTUN_ADAPTER_HANDLE get() const { return handle_; }

 private:
  std::shared_ptr<const WintunLibrary> library_;
  WINTUN_ADAPTER_HANDLE handle_;
};

// Owns a running session; ending it returns the rings to the driver.
class SessionHandle {
 public:
  SessionHandle(std::shared_ptr<const WintunLibrary> library, WINTUN_SESSION_HANDLE handle)
      : library_(std::move(library)), handle_(handle) {}
  SessionHandle(SessionHandle&& other) noexcept
      : library_(std::move(other.library_)), handle_(std::exchange(other.handle_, nullptr)) {}
  SessionHandle& operator=(SessionHandle&&) = delete;
  ~SessionHandle() {
    if (handle_ != nullptr) library_->functions().end_session(handle_);
  }
  WINTUN_SESSION_HANDLE get() const { return handle_; }

 private:
  std::shared_ptr<const WintunLibrary> library_;
  WINTUN_SESSION_HANDLE handle_;
};

}  // namespace

struct Adapter::Impl {
  // Members are destroyed in reverse order: the shutdown event, then the
  // session is ended, then the adapter closed (which removes it), and the
  // library goes when the last of the three shared pointers does.
  std::shared_ptr<const WintunLibrary> library;
  AdapterHandle adapter;
  SessionHandle session;
  ShutdownEvent shutdown;
  WintunEvent read_event;
  std::uint32_t index;

  static void release_packet(void* context, const std::uint8_t* packet) {
    const auto* self = static_cast<const Impl*>(context);
    self->library->functions().release_receive_packet(self->session.get(), packet);
  }
};

Adapter::Adapter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Adapter::~Adapter() = default;

std::uint32_t Adapter::index() const { return impl_->index; }

Result<std::optional<ReceivedPacket>> Adapter::read_packet() {
  const WintunFunctions& api = impl_->library->functions();
  for (;;) {
    for (int attempt = 0; attempt < RECEIVE_TRIES; ++attempt) {
      WintunDword size = 0;
      std::uint8_t* packet = api.receive_packet(impl_->session.get(), &size);
      if (packet != nullptr) {
        return std::optional<ReceivedPacket>(std::in_place, std::span<const std::uint8_t>(packet, size),
                                             &Impl::release_packet, impl_.get());
      }
      const std::uint32_t error = last_error();
      if (error != WINTUN_NO_MORE_ITEMS) return fail(system_error_text(error));
    }
    // Only an empty ring leads here, so packets that were already waiting
    // when raise_stop was called have all been returned first.
    auto woken = wait_for_packets(impl_->read_event, impl_->shutdown);
    if (!woken) return woken.failure();
    if (*woken == Wake::shutdown) return std::optional<ReceivedPacket>{};
  }
}

Result<Injection> Adapter::inject_packet(std::span<const std::uint8_t> packet) {
  // The ring cannot take more, and the IPv4 total length could not say more.
  if (packet.size() > WINTUN_MAX_IP_PACKET_SIZE) {
    return fail("packet of " + std::to_string(packet.size()) + " bytes is longer than 65535 bytes");
  }
  const WintunFunctions& api = impl_->library->functions();
  const auto size = static_cast<WintunDword>(packet.size());
  std::uint8_t* slot = api.allocate_send_packet(impl_->session.get(), size);
  if (slot == nullptr) {
    const std::uint32_t error = last_error();
    // The system has not yet taken what we sent before: a moment of
    // congestion on a datagram link, not a broken adapter.
    if (error == WINTUN_RING_FULL) return Injection::dropped;
    return fail(system_error_text(error));
  }
  if (size != 0) std::memcpy(slot, packet.data(), size);
  api.send_packet(impl_->session.get(), slot);
  return Injection::sent;
}

Status Adapter::raise_stop() { return impl_->shutdown.signal(); }

Result<std::shared_ptr<Adapter>> create_adapter(const std::filesystem::path& wintun, const Ipv4& address,
                                                const Ipv4& mask, const Log& log, const NetworkSetup& setup) {
  // Each step returns on its first failure; whatever was made before is
  // released by its owner on the way out, so no adapter is left behind.
  log.line("loading " + path_to_utf8(wintun));
  // Every command that loads Wintun checks a release's own DLL here.
  auto library = WintunLibrary::load(wintun, released_wintun_sha256());
  if (!library) return library.failure();
  const WintunFunctions& api = (*library)->functions();

  log.line("creating adapter (first run installs the driver)");
  set_logger_once(api);
  auto guid = random_guid();
  if (!guid) return guid.failure();
  const std::u16string name = utf8_to_utf16(ADAPTER_NAME);
  WINTUN_ADAPTER_HANDLE created = api.create_adapter(name.c_str(), name.c_str(), &*guid);
  if (created == nullptr) return fail("Failed to create adapter");
  AdapterHandle adapter(*library, created);

  // By the adapter's own LUID: a leftover adapter of the same name (a
  // crashed run's, a second copy's) must not get our address and route.
  WintunLuid luid{0};
  api.get_adapter_luid(adapter.get(), &luid);
  auto index = setup.interface_index(luid.value);
  if (!index) return index.failure();

  auto addressed = set_address(setup.run_address_tool, setup.pause, address_tool_arguments(*index, address, mask),
                               *index, address, mask);
  if (!addressed) return addressed.failure();
  log.line("adapter '" + std::string(ADAPTER_NAME) + "' up at " + format_ipv4(address) + " (index " +
           std::to_string(*index) + ")");

  WINTUN_SESSION_HANDLE started = api.start_session(adapter.get(), RING_CAPACITY);
  if (started == nullptr) return fail("WintunStartSession failed");
  SessionHandle session(*library, started);
  auto shutdown = ShutdownEvent::create();
  if (!shutdown) return shutdown.failure();
  // The library owns this event; it is waited on, never closed.
  const WintunEvent read_event = api.get_read_wait_event(session.get());

  // Once the interface is up (a route needs that on Linux). Never fatal;
  // the setting goes with the adapter when it is removed.
  prefer_adapter_for_broadcasts(setup.run_address_tool, *index, log);

  auto impl = std::unique_ptr<Adapter::Impl>(new Adapter::Impl{std::move(*library), std::move(adapter),
                                                               std::move(session), std::move(*shutdown),
                                                               read_event, *index});
  return std::make_shared<Adapter>(std::move(impl));
}

Status check_released_wintun(const std::filesystem::path& wintun) {
  return WintunLibrary::check(wintun, released_wintun_sha256());
}

Result<std::shared_ptr<Adapter>> create_adapter(const std::filesystem::path& wintun, const Ipv4& address,
                                                const Ipv4& mask, const Log& log) {
  return create_adapter(wintun, address, mask, log, system_network_setup());
}

}  // namespace corvessa
