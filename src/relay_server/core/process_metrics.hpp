// What every Prometheus exporter says about its own process (the names the
// client libraries use, so dashboards and alerts made for any exporter work):
// CPU time, resident memory, open and allowed descriptors, start time. Read
// from /proc/self; no Boost.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace corvessa::relay_core {

struct ProcessSample {
  double cpu_seconds = 0;            // user and system time
  std::uint64_t resident_bytes = 0;
  std::uint64_t open_fds = 0;
  std::uint64_t max_fds = 0;         // the soft limit of open files
  double start_time_seconds = 0;     // since 1970
};

// Reads the figures now; nothing when /proc cannot be read.
std::optional<ProcessSample> read_process_sample();

// The figures of at most a second ago. Counting open descriptors walks
// /proc/self/fd, which for a relay holding thousands of connections costs
// enough that a client asking /metrics in a loop should not get a fresh count
// every time. Thread-safe.
class ProcessSampler {
 public:
  std::optional<ProcessSample> sample();

 private:
  std::mutex lock_;
  std::optional<ProcessSample> last_;
  std::chrono::steady_clock::time_point taken_{};
};

}  // namespace corvessa::relay_core
