/*
 * Builds a ProcessSample from the text files under /proc plus sysconf and getrlimit, and caches it
 * for callers that ask often. read_process_sample takes CPU time, start and memory from
 * /proc/self/stat, then needs boot_time to turn a start counted from boot into a calendar time.
 * ProcessSampler sits in front of it, with its lock guarding the cached sample and the time it was
 * taken.
 */
#include "relay_server/core/process_metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace corvessa::relay_core {
namespace {

// A file that cannot be opened reads as an empty string, which the callers notice when the text
// they look for is absent.
std::string read_file(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Boot time in seconds since 1970, from /proc/stat's "btime" line.
std::optional<std::uint64_t> boot_time() {
  std::istringstream lines(read_file("/proc/stat"));
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("btime ", 0) == 0) return std::stoull(line.substr(6));
  }
  return std::nullopt;
}

// A folder that cannot be opened gives 0, so the rest of the sample is still reported.
std::uint64_t count_open_fds() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(folder);
  // Not the one this count held open.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

std::optional<ProcessSample> read_process_sample() {
  // The fields after the command name, which is in parentheses and may hold
  // blanks of its own: state is field 3, utime 14, stime 15, starttime 22,
  // rss 24.
  const std::string stat = read_file("/proc/self/stat");
  // The last parenthesis is searched for because the command name may itself contain one; two
  // characters further on, past the blank, field 3 begins.
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0, start_ticks = 0, rss_pages = 0;
  for (int number = 3; number <= 24 && fields >> field; ++number) {
    switch (number) {
      case 14: utime = std::stoull(field); break;
      case 15: stime = std::stoull(field); break;
      case 22: start_ticks = std::stoull(field); break;
      case 24: rss_pages = std::stoull(field); break;
      default: break;
    }
  }
  // Extraction fails only if the line ended before field 24; after a full read the number check
  // stops the loop first.
  if (!fields) return std::nullopt;
  const auto booted = boot_time();
  if (!booted) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessSample sample;
  // Times come in clock ticks: at 100 ticks a second, 250 ticks are 2.5 seconds.
  sample.cpu_seconds = static_cast<double>(utime + stime) / ticks;
  sample.resident_bytes = rss_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  sample.start_time_seconds = static_cast<double>(*booted) + static_cast<double>(start_ticks) / ticks;
  sample.open_fds = count_open_fds();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) sample.max_fds = limit.rlim_cur;
  return sample;
}

std::optional<ProcessSample> ProcessSampler::sample() {
  const std::lock_guard guard(lock_);
  const auto now = std::chrono::steady_clock::now();
  // A failed read leaves last_ empty, so the next call tries again without waiting out the second.
  if (!last_ || now - taken_ >= std::chrono::seconds(1)) {
    last_ = read_process_sample();
    taken_ = now;
  }
  return last_;
}

}  // namespace corvessa::relay_core
