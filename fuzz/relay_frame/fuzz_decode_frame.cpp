// Feeds arbitrary bytes to the frame decoder. Whatever a relay or a launcher
// sends us, decoding must not crash, must give exactly one of message or
// error, and anything it accepts must encode back to the very same bytes
// (the layout has no slack: no padding, no optional fields).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "relay_frame/relay_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> frame(data, size);
  const corvessa::DecodeResult result = corvessa::decode_frame(frame);
  if (result.message.has_value() == result.error.has_value()) std::abort();
  if (result.error) {
    if (corvessa::to_string(*result.error).empty()) std::abort();
    return 0;
  }
  const corvessa::RelayMessage& message = *result.message;
  if (corvessa::to_string(message).empty()) std::abort();

  const std::vector<std::uint8_t> encoded = corvessa::encode_frame(message);
  if (!std::equal(encoded.begin(), encoded.end(), frame.begin(), frame.end())) std::abort();
  const corvessa::DecodeResult again = corvessa::decode_frame(encoded);
  if (!again.message || !(*again.message == message)) std::abort();
  return 0;
}
