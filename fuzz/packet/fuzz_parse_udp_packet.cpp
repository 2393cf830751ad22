// Feeds arbitrary bytes to the packet parser and describer, as anything the
// system routes into the adapter would. A parsed packet must build again
// (with valid checksums) and parse back to the same fields.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "packet/packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (corvessa::describe_packet(bytes).empty()) std::abort();

  const auto parsed = corvessa::parse_udp_packet(bytes);
  if (!parsed) return 0;
  // Bytes between the UDP length and the total length are ignored, so the
  // payload always fits what one packet can carry.
  if (parsed->payload.size() > corvessa::MAX_UDP_PAYLOAD) std::abort();

  const auto built = corvessa::build_udp_packet(*parsed);
  if (!built) std::abort();
  const std::span<const std::uint8_t> packet(*built);
  // A receiver checks both sums by adding everything, checksum included.
  if (corvessa::checksum_finish(corvessa::checksum_add(packet.first(20))) != 0) std::abort();
  std::uint32_t udp_sum = corvessa::checksum_add(packet.subspan(12, 8));
  udp_sum += 17 + (packet.size() - 20);
  if (corvessa::checksum_finish(corvessa::checksum_add(packet.subspan(20), udp_sum)) != 0) std::abort();

  const auto reparsed = corvessa::parse_udp_packet(packet);
  if (!reparsed || !(*reparsed == *parsed)) std::abort();
  return 0;
}
