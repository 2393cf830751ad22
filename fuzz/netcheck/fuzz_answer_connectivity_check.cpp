// Any bytes the system routes into the adapter: the responder either stays
// silent or sends a well-formed reply from the check address, port 80, whose
// checksums verify. Run with corpus/fuzz_answer_connectivity_check as seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "netcheck/netcheck.hpp"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Written independently of the packet module: a whole region including its
// checksum field sums to 0xFFFF when the checksum is right.
std::uint32_t sum_words(std::span<const std::uint8_t> data, std::uint32_t sum) {
  for (std::size_t i = 0; i < data.size(); i += 2) {
    sum += static_cast<std::uint32_t>(data[i]) << 8;
    if (i + 1 < data.size()) sum += data[i + 1];
  }
  return sum;
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

constexpr std::string_view RESPONSE = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> packet(data, size);
  const auto reply = corvessa::answer_connectivity_check(packet);
  if (!reply) return 0;

  // Only packets for the check address, port 80, without RST get an answer.
  const auto check = corvessa::check_address();
  require(size >= 40);
  require(std::equal(check.begin(), check.end(), data + 16));
  const std::size_t ihl = static_cast<std::size_t>(data[0] & 0x0F) * 4;
  require(be16(data + ihl + 2) == 80);
  require((data[ihl + 13] & 0x04) == 0);

  const std::vector<std::uint8_t>& r = *reply;
  require(r.size() == 40 || r.size() == 97);
  require(r[0] == 0x45 && r[1] == 0 && be16(&r[2]) == r.size());
  require(be16(&r[4]) == 0 && be16(&r[6]) == 0x4000 && r[8] == 64 && r[9] == 6);
  require(std::equal(check.begin(), check.end(), &r[12]));
  require(std::equal(data + 12, data + 16, &r[16]));  // back to the sender
  require(be16(&r[20]) == 80 && be16(&r[22]) == be16(data + ihl));
  require(r[32] == 0x50 && be16(&r[34]) == 0xFFFF && be16(&r[38]) == 0);

  const std::uint8_t flags = r[33];
  if (r.size() == 97) {
    require(flags == 0x19);
    require(std::string_view(reinterpret_cast<const char*>(&r[40]), 57) == RESPONSE);
  } else {
    require(flags == 0x12 || flags == 0x11 || flags == 0x10);
  }

  require(fold(sum_words(std::span(r).first(20), 0)) == 0xFFFF);
  const std::uint8_t pseudo[12] = {r[12], r[13], r[14], r[15], r[16], r[17], r[18], r[19],
                                   0,     6,     0,     static_cast<std::uint8_t>(r.size() - 20)};
  require(fold(sum_words(std::span(r).subspan(20), sum_words(pseudo, 0))) == 0xFFFF);
  return 0;
}
