/*
 * Runs the built relay as a child process and lets a test watch it. start() spawns the executable
 * with its output on two pipes, and a Pipes object copies what arrives into strings on its own
 * thread. wait_listening() and wait_exit() poll with short sleeps until a deadline. status_ stays
 * empty until waitpid has reaped the child, and signalling, killing and finish_output() all depend
 * on it, so finish_output() has an effect only after wait_exit() has seen the end.
 */
#include "relay_server/relay_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvessa::testing {

std::filesystem::path relay_executable() { return CORVESSA_RELAY_EXE; }

// Drains the child's standard output (when collected, else `out` is -1) and
// error on a thread of its own, so a chatty relay never blocks on a full pipe.
class RelayProcess::Pipes {
 public:
  Pipes(int out, int err) : out_fd_(out), err_fd_(err), reader_([this] { drain(); }) {}
  ~Pipes() {
    finish();
    if (out_fd_ >= 0) ::close(out_fd_);
    ::close(err_fd_);
  }

  // Only once the child has gone, or this waits for it.
  void finish() {
    // Joining twice is an error, and both finish_output() and the destructor come through here.
    if (reader_.joinable()) reader_.join();
  }

  std::string out() const {
    const std::lock_guard guard(lock_);
    return out_;
  }
  std::string err() const {
    const std::lock_guard guard(lock_);
    return err_;
  }

 private:
  // Ends when both pipes reach end of file, which happens when the child
  // (and anything it started) has gone.
  void drain() {
    // poll skips entries with a negative descriptor, so an uncollected standard output needs no
    // special case.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open = out_fd_ >= 0 ? 2 : 1;
    char buffer[4096];
    while (open > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < 2; ++i) {
        // Any event counts, not just POLLIN: a closed writing end may show as POLLHUP alone, and
        // the read below then returns 0.
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n <= 0) {
          fds[i].fd = -1;
          --open;
          continue;
        }
        // Held only for the append, never while waiting, so out() and err() do not block on a
        // silent child.
        const std::lock_guard guard(lock_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }

  int out_fd_;
  int err_fd_;
  mutable std::mutex lock_;
  std::string out_;
  std::string err_;
  // Declared last so that the thread starts after the lock and strings it uses are constructed.
  std::thread reader_;
};

RelayProcess::RelayProcess(int pid, std::unique_ptr<Pipes> pipes, int unread_stdout)
    : pid_(pid), pipes_(std::move(pipes)), unread_stdout_(unread_stdout) {}

RelayProcess::~RelayProcess() {
  // After reaping, the system may give the pid to another process, so only an unreaped child is
  // killed.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Must follow the kill: this joins the reader, which ends when the child's ends of the pipes are
  // closed.
  pipes_.reset();
  if (unread_stdout_ >= 0) ::close(unread_stdout_);
}

Result<std::unique_ptr<RelayProcess>> RelayProcess::start(const std::vector<std::string>& args,
                                                          const std::vector<std::string>& environment,
                                                          ChildStdout stdout_kind) {
  int out[2];
  int err[2];
  // Close-on-exec keeps the original descriptors out of the child; the dup2 copies made below do
  // not carry the flag. A stray copy of a writing end would delay end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return fail(std::string("pipe: ") + std::strerror(errno));
  }
  // The smallest pipe the system makes: a relay that waited for its console
  // would be stuck after a few dozen lines.
  if (stdout_kind == ChildStdout::NeverRead) ::fcntl(out[1], F_SETPIPE_SZ, 4096);
  if (stdout_kind == ChildStdout::ReaderClosed) {
    ::close(out[0]);
    out[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  const std::string program = relay_executable().string();
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into the strings of `all`, which must not change or go away until the spawn
  // is done.
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  std::vector<std::string> variables;
  for (char** entry = environ; *entry; ++entry) {
    const std::string variable = *entry;
    const std::string name = variable.substr(0, variable.find('='));
    const bool replaced = std::any_of(environment.begin(), environment.end(), [&](const std::string& added) {
      // Compares the name with its equals sign: for an inherited "PATH=/bin" the first 5
      // characters must be "PATH=", so adding "PATHS=x" leaves PATH alone.
      return added.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!replaced) variables.push_back(variable);
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // This process's copies of the writing ends are closed whether or not the spawn worked; while
  // they stayed open, the reader would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (spawned != 0) {
    if (out[0] >= 0) ::close(out[0]);
    ::close(err[0]);
    return fail("cannot start " + program + ": " + std::strerror(spawned));
  }
  const bool collected = stdout_kind == ChildStdout::Collected;
  const int unread = stdout_kind == ChildStdout::NeverRead ? out[0] : -1;
  return std::unique_ptr<RelayProcess>(
      new RelayProcess(pid, std::make_unique<Pipes>(collected ? out[0] : -1, err[0]), unread));
}

Result<std::uint16_t> RelayProcess::wait_listening(std::chrono::milliseconds timeout,
                                                   const std::optional<std::filesystem::path>& log_file) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string text = out();
    if (log_file) {
      std::ifstream file(*log_file);
      text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    const auto at = text.find("listening on ");
    if (at != std::string::npos) {
      const auto end = text.find('\n', at);
      // The text may end inside the line; without waiting for the newline, port 7710 could be read
      // as 77.
      if (end != std::string::npos) {
        const auto colon = text.rfind(':', end);
        return static_cast<std::uint16_t>(std::stoul(text.substr(colon + 1, end - colon - 1)));
      }
    }
    // A zero timeout checks once without sleeping, and reaps a child that has ended.
    if (const auto status = wait_exit(0ms)) {
      return fail("relay ended before listening, status " + std::to_string(*status) + ": " + err());
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail("relay did not start listening: " + out() + err());
    std::this_thread::sleep_for(10ms);
  }
}

void RelayProcess::send_signal(int number) {
  if (!status_) ::kill(pid_, number);
}

std::optional<int> RelayProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // SIGKILL, signal 9, gives 137. The status is kept because a child can be reaped only once.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  return status_;
}

void RelayProcess::finish_output() {
  if (status_) pipes_->finish();
}

std::string RelayProcess::out() const { return pipes_->out(); }
std::string RelayProcess::err() const { return pipes_->err(); }

std::optional<std::uint64_t> RelayProcess::status_kib(const std::string& field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon makes the name match whole. A missing line, or one without a number, ends in
    // nullopt.
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      std::istringstream fields(line.substr(field.size() + 1));
      std::uint64_t kib = 0;
      if (fields >> kib) return kib;
    }
  }
  return std::nullopt;
}

Result<Finished> run_relay(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  auto process = RelayProcess::start(args);
  if (!process) return process.failure();
  const auto status = (*process)->wait_exit(timeout);
  // Returning here destroys the process object, which kills the relay.
  if (!status) return fail("relay still running after the time limit");
  Finished finished;
  finished.status = *status;
  (*process)->finish_output();
  finished.out = (*process)->out();
  finished.err = (*process)->err();
  return finished;
}

}  // namespace corvessa::testing
