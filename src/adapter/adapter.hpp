// The Wintun virtual adapter "Corvessa": bring-up (library, adapter, address,
// packet session), packet I/O, host routes, and removal with the last holder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "adapter/packet_device.hpp"
#include "common/result.hpp"
#include "log/log.hpp"
#include "packet/packet.hpp"

namespace corvessa {

class Adapter : public RoutableDevice {
 public:
  ~Adapter() override;  // ends the session, removes the adapter, unloads the library

  // A ReceivedPacket gives itself back to this adapter's session: drop it
  // before the last reference to the adapter goes.
  Result<std::optional<ReceivedPacket>> read_packet() override;
  Result<Injection> inject_packet(std::span<const std::uint8_t> packet) override;
  Status raise_stop() override;

  // New-NetRoute through run_powershell on Windows, failing with the
  // runner's text; `ip route replace ... metric 1` on Linux, failing with
  // ip's trimmed output and error.
  Status add_host_route(const Ipv4& destination) const override;

  std::uint32_t index() const;

  struct Impl;
  explicit Adapter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Loads the Wintun library from `wintun`, creates the adapter, sets its
// address with netsh (Linux: ip) in up to ten attempts, starts the session.
// Logs "loading {}", "creating adapter (first run installs the driver)" and
// "adapter 'Corvessa' up at {} (index {})". A failure releases what was made.
Result<std::shared_ptr<Adapter>> create_adapter(const std::filesystem::path& wintun, const Ipv4& address,
                                                const Ipv4& mask, const Log& log);

// The first thing create_adapter checks, on its own: in a release, that
// `wintun` is the DLL the release came with. Play asks before it joins a
// room, so that a refusal is not a join and a leave the other players see.
Status check_released_wintun(const std::filesystem::path& wintun);

}  // namespace corvessa
