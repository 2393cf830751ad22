// The game on Linux: posix_spawn into its folder, and a pidfd that becomes
// readable when it exits, so the watch waits in the runtime's reactor and
// can be stopped at any time without leaving a thread blocked on the game.
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "play/game.hpp"

extern char** environ;

namespace corvessa {

namespace asio = boost::asio;

struct RunningGame::Impl {
  Impl(const asio::any_io_executor& executor, pid_t pid) : pid(pid), pidfd(executor), poll(executor) {}

  pid_t pid;
  asio::posix::stream_descriptor pidfd;
  // Only when the kernel has no pidfd: look again every quarter second.
  asio::steady_timer poll;
  bool stopped = false;

  // Collects the exit status so the game leaves no zombie behind; true once
  // the game is gone.
  bool reap() {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  }
};

RunningGame::RunningGame(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunningGame::RunningGame(RunningGame&&) noexcept = default;
RunningGame& RunningGame::operator=(RunningGame&&) noexcept = default;
RunningGame::~RunningGame() = default;

// Linux gives no token (the launcher runs as the one account that started it).
Result<RunningGame> RunningGame::start(const asio::any_io_executor& executor, const std::filesystem::path& executable,
                                       std::intptr_t /*token*/) {
  posix_spawn_file_actions_t actions;
  if (const int e = ::posix_spawn_file_actions_init(&actions); e != 0) return fail(std::strerror(e));
  const std::filesystem::path folder = game_working_folder(executable);
  if (!folder.empty()) {
    if (const int e = ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()); e != 0) {
      ::posix_spawn_file_actions_destroy(&actions);
      return fail(std::strerror(e));
    }
  }
  // A relative path is taken from the launcher's folder, as the player wrote
  // it, not from the game's folder the child moves into first.
  std::error_code ignored;
  std::string program = executable.is_relative() ? std::filesystem::absolute(executable, ignored).native()
                                                  : executable.native();
  if (program.empty()) program = executable.native();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return fail(std::strerror(spawned));

  auto impl = std::make_unique<Impl>(executor, pid);
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    boost::system::error_code ec;
    impl->pidfd.assign(static_cast<int>(fd), ec);
    if (ec) ::close(static_cast<int>(fd));
  }
  return RunningGame(std::move(impl));
}

asio::awaitable<bool> RunningGame::exited() {
  Impl& g = *impl_;
  if (g.pidfd.is_open()) {
    auto [ec] = co_await g.pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                            asio::as_tuple(asio::use_awaitable));
    if (g.stopped) co_return false;
    if (!ec) {
      g.reap();
      co_return true;
    }
    // The descriptor failed us; fall back to looking.
  }
  for (;;) {
    if (g.reap()) co_return true;
    g.poll.expires_after(std::chrono::milliseconds(250));
    (void)co_await g.poll.async_wait(asio::as_tuple(asio::use_awaitable));
    if (g.stopped) co_return false;
  }
}

void RunningGame::stop_watching() {
  impl_->stopped = true;
  impl_->pidfd.cancel();
  impl_->poll.cancel();
}

}  // namespace corvessa
