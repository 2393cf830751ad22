// A Log writing to a file of the test's own, and the lines it holds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa::testing {

class LogFile {
 public:
  LogFile() : path_(folder_ / "test.log"), log_(Log::create(path_).value()) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const Log& log() const { return log_; }
  const std::filesystem::path& path() const { return path_; }
  std::vector<std::string> lines() const { return read_lines(path_); }

 private:
  ScratchFolder folder_;
  std::filesystem::path path_;
  Log log_;
};

}  // namespace corvessa::testing
