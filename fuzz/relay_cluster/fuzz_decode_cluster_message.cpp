// Feeds arbitrary bytes to the decoder of what relay nodes tell each other.
// Everything a node reads from NATS may come from anybody who can publish
// there: decoding must not crash, must give exactly one of message or error,
// and anything it accepts must encode back to the very same bytes (the
// layout has no slack) and decode again to the same message.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "relay_server/cluster/cluster_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvessa::relay_cluster;
  const std::span<const std::uint8_t> bytes(data, size);
  const ClusterDecodeResult result = decode_cluster_message(bytes);
  if (result.message.has_value() == result.error.has_value()) std::abort();
  if (result.error) {
    if (to_string(*result.error).empty()) std::abort();
    return 0;
  }
  const std::vector<std::uint8_t> encoded = encode_cluster_message(*result.message);
  if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) std::abort();
  const ClusterDecodeResult again = decode_cluster_message(encoded);
  if (!again.message || !(*again.message == *result.message)) std::abort();
  return 0;
}
