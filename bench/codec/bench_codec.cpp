// Cost of the codec work every game packet pays on its way across the bridge:
// one frame encode or decode and one packet build or parse. Besides time,
// each benchmark reports allocs_per_call, counted by the global allocation
// functions below; the codec promises exactly one allocation per call.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "packet/packet.hpp"
#include "relay_frame/relay_frame.hpp"

namespace {

// Plain counter: the benchmarks run on one thread.
std::size_t allocations = 0;

void* counted_allocate(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocate(size); }
void* operator new[](std::size_t size) { return counted_allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes sample_payload(std::size_t n) {
  Bytes payload(n);
  for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return payload;
}

const corvessa::Datagram& sample_datagram() {
  static const corvessa::Datagram datagram{1, 6112, 6112, sample_payload(100)};
  return datagram;
}

const corvessa::UdpPacket& sample_packet() {
  // 100 payload bytes + 28 header bytes = a 128-byte packet.
  static const corvessa::UdpPacket packet{{10, 77, 0, 3}, {10, 77, 0, 255}, 6112, 6112, sample_payload(100)};
  return packet;
}

// Counts the allocations made inside the timed loop only.
class AllocationCount {
 public:
  AllocationCount() : start_(allocations) {}
  void report(benchmark::State& state) const {
    state.counters["allocs_per_call"] =
        benchmark::Counter(static_cast<double>(allocations - start_), benchmark::Counter::kAvgIterations);
  }

 private:
  std::size_t start_;
};

void BM_EncodeDatagramFrame(benchmark::State& state) {
  const corvessa::RelayMessage message = sample_datagram();
  const AllocationCount count;
  for (auto _ : state) {
    Bytes frame = corvessa::encode_frame(message);
    benchmark::DoNotOptimize(frame.data());
  }
  count.report(state);
}
BENCHMARK(BM_EncodeDatagramFrame);

void BM_DecodeDatagramFrame(benchmark::State& state) {
  const Bytes frame = corvessa::encode_frame(sample_datagram());
  const AllocationCount count;
  for (auto _ : state) {
    corvessa::DecodeResult result = corvessa::decode_frame(frame);
    benchmark::DoNotOptimize(result);
  }
  count.report(state);
  if (!corvessa::decode_frame(frame).message) state.SkipWithError("sample frame does not decode");
}
BENCHMARK(BM_DecodeDatagramFrame);

void BM_BuildUdpPacket(benchmark::State& state) {
  const corvessa::UdpPacket& packet = sample_packet();
  const AllocationCount count;
  for (auto _ : state) {
    auto built = corvessa::build_udp_packet(packet);
    benchmark::DoNotOptimize(built);
  }
  count.report(state);
}
BENCHMARK(BM_BuildUdpPacket);

void BM_ParseUdpPacket(benchmark::State& state) {
  const Bytes packet = *corvessa::build_udp_packet(sample_packet());
  const AllocationCount count;
  for (auto _ : state) {
    auto parsed = corvessa::parse_udp_packet(packet);
    benchmark::DoNotOptimize(parsed);
  }
  count.report(state);
  if (packet.size() != 128 || !corvessa::parse_udp_packet(packet)) state.SkipWithError("sample packet is wrong");
}
BENCHMARK(BM_ParseUdpPacket);

}  // namespace

BENCHMARK_MAIN();
