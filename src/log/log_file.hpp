// Platform half of the Log: an unbuffered file that is written straight through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/result.hpp"
#include "log/log.hpp"

namespace corvessa {

class Log::File {
 public:
  static Result<std::shared_ptr<File>> open(const std::filesystem::path& path);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Writes all bytes or gives up quietly; the caller holds the lock.
  void write(std::string_view bytes);

  std::mutex& lock() { return lock_; }

  // Bytes the file may still take; once a line did not fit, none (the
  // Log keeps both, under the lock).
  std::uint64_t room = 0;
  bool full = false;

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
  std::mutex lock_;
};

}  // namespace corvessa
