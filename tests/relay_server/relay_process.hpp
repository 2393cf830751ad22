// The built corvessa-relay as a child process: started with arguments, its
// standard output and error collected, its port read from the start line,
// signalled and waited for. A child still running when the object goes is
// killed, so a failing test leaves no relay behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvessa::testing {

using namespace std::chrono_literals;

// What the child's standard output is.
enum class ChildStdout {
  Collected,     // a pipe read into out()
  ReaderClosed,  // a pipe whose reading end is closed before the child starts
  NeverRead,     // a pipe of one page that nobody reads
};

class RelayProcess {
 public:
  // `environment` entries ("NAME=value") are added to, or replace, this
  // process's own.
  static Result<std::unique_ptr<RelayProcess>> start(const std::vector<std::string>& args,
                                                     const std::vector<std::string>& environment = {},
                                                     ChildStdout stdout_kind = ChildStdout::Collected);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  int pid() const { return pid_; }

  // Waits for the line "listening on ws(s)://host:port" on standard output,
  // or in `log_file` when given, and gives the port.
  Result<std::uint16_t> wait_listening(std::chrono::milliseconds timeout = 10s,
                                       const std::optional<std::filesystem::path>& log_file = std::nullopt);

  void send_signal(int number);

  // The exit status (or 128 + signal), nothing if still running after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);

  // After the child has exited: waits until all of its output is in.
  void finish_output();

  // Everything written so far (standard output only when Collected).
  std::string out() const;
  std::string err() const;

  // A line of /proc/<pid>/status such as "VmRSS" or "VmHWM", in KiB.
  std::optional<std::uint64_t> status_kib(const std::string& field) const;

  class Pipes;

 private:
  RelayProcess(int pid, std::unique_ptr<Pipes> pipes, int unread_stdout);
  int pid_;
  std::optional<int> status_;
  std::unique_ptr<Pipes> pipes_;
  int unread_stdout_;  // NeverRead: the reading end, held open until the child is gone
};

struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the relay to its end (bad command lines end at once).
Result<Finished> run_relay(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 10s);

// The relay executable under test.
std::filesystem::path relay_executable();

}  // namespace corvessa::testing
