// How long the responder takes to answer a SYN, and how many heap
// allocations it makes doing so (the reply buffer should be the only one).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "alloc_counter.hpp"
#include "netcheck/netcheck.hpp"

namespace {

std::vector<std::uint8_t> syn_packet() {
  const corvessa::Ipv4 check = corvessa::check_address();
  std::vector<std::uint8_t> p = {
      0x45, 0x00, 0x00, 40,  0x00, 0x00, 0x40, 0x00, 64, 6, 0x00, 0x00,  // IPv4, total 40, TCP
      10,   77,   0,    5,                                                // from the player
      check[0], check[1], check[2], check[3],                             // to the check address
      0xC3, 0xCB, 0x00, 80,                                               // port 50123 -> 80
      0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00,                     // seq, ack
      0x50, 0x02, 0xFA, 0xF0, 0x00, 0x00, 0x00, 0x00};                    // SYN, window
  return p;
}

void BM_AnswerSyn(benchmark::State& state) {
  const std::vector<std::uint8_t> syn = syn_packet();
  if (!corvessa::answer_connectivity_check(syn)) {
    state.SkipWithError("the SYN got no reply");
    return;
  }
  const std::uint64_t before = corvessa::bench::allocation_count();
  for (auto _ : state) {
    auto reply = corvessa::answer_connectivity_check(syn);
    benchmark::DoNotOptimize(reply);
  }
  const std::uint64_t made = corvessa::bench::allocation_count() - before;
  state.counters["allocs_per_call"] =
      static_cast<double>(made) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AnswerSyn);

// The request segment: the completeness check plus the 97-byte response.
void BM_AnswerGet(benchmark::State& state) {
  std::vector<std::uint8_t> get = syn_packet();
  const std::string_view request = "GET / HTTP/1.1\r\nHost: check\r\nUser-Agent: Tessaryn\r\n\r\n";
  get.insert(get.end(), request.begin(), request.end());
  get[3] = static_cast<std::uint8_t>(get.size());  // total length
  get[33] = 0x18;                                   // PSH+ACK
  const auto first = corvessa::answer_connectivity_check(get);
  if (!first || first->size() != 97) {
    state.SkipWithError("the request got no response");
    return;
  }
  const std::uint64_t before = corvessa::bench::allocation_count();
  for (auto _ : state) {
    auto reply = corvessa::answer_connectivity_check(get);
    benchmark::DoNotOptimize(reply);
  }
  const std::uint64_t made = corvessa::bench::allocation_count() - before;
  state.counters["allocs_per_call"] =
      static_cast<double>(made) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AnswerGet);

}  // namespace

BENCHMARK_MAIN();
