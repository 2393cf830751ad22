// What the bridge and adapter-test need from a virtual adapter: read what the
// system sends into it, inject packets, and stop a blocked reader. The real
// Adapter implements it; tests use a double made of two queues.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "packet/packet.hpp"

namespace corvessa {

// A packet the system sent into the adapter. The bytes stay valid until the
// object is dropped, which gives the packet back to the driver.
class ReceivedPacket {
 public:
  using Release = void (*)(void* context, const std::uint8_t* packet);

  ReceivedPacket(std::span<const std::uint8_t> bytes, Release release, void* context)
      : bytes_(bytes), release_(release), context_(context) {}
  // A packet that owns its bytes (test doubles, stand-ins).
  explicit ReceivedPacket(std::vector<std::uint8_t> owned) : owned_(std::move(owned)), bytes_(owned_) {}

  ReceivedPacket(ReceivedPacket&& other) noexcept
      : owned_(std::move(other.owned_)),
        bytes_(owned_.empty() ? other.bytes_ : std::span<const std::uint8_t>(owned_)),
        release_(std::exchange(other.release_, nullptr)),
        context_(other.context_) {}
  ReceivedPacket& operator=(ReceivedPacket&&) = delete;
  ReceivedPacket(const ReceivedPacket&) = delete;
  ~ReceivedPacket() {
    if (release_ != nullptr) release_(context_, bytes_.data());
  }

  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> bytes_;
  Release release_ = nullptr;
  void* context_ = nullptr;
};

// What inject_packet did with a packet it was given.
enum class Injection {
  sent,
  // The adapter's send ring had no room for the moment. The packet is lost,
  // as a congested LAN loses a datagram; the next one may well fit.
  dropped,
};

class PacketDevice {
 public:
  virtual ~PacketDevice() = default;

  // Blocks until the system sends a packet into the adapter. After
  // raise_stop, packets already waiting are still returned; once it would
  // have to wait it answers nullopt, the orderly end and no fault of the
  // adapter. Fails with the system's error text. One reader thread.
  virtual Result<std::optional<ReceivedPacket>> read_packet() = 0;

  // Writes one whole IP packet (at most 65535 bytes) into the adapter, or
  // drops it when the ring is full (Injection::dropped). Fails with the
  // system's error text for anything else. Safe from several threads, also
  // while another thread is in read_packet.
  virtual Result<Injection> inject_packet(std::span<const std::uint8_t> packet) = 0;

  // Signals the session's shutdown event. Any thread.
  virtual Status raise_stop() = 0;
};

// A packet device the system can route into: the play session's adapter,
// which takes the game's connectivity check over with a host route.
class RoutableDevice : public PacketDevice {
 public:
  // Routes destination/32 into the device (metric 1, active store only).
  // Fails with the reason. Any thread.
  virtual Status add_host_route(const Ipv4& destination) const = 0;
};

}  // namespace corvessa
