// The game on Windows: started in its folder (on the launcher's console with
// our own rights, or as the player), and the process handle waited on by
// the runtime, so the watch can be stopped at any time without leaving a
// thread blocked on the game.
#include <windows.h>

#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/object_handle.hpp>

#include "common/text.hpp"
#include "common/win32.hpp"
#include "play/game.hpp"
#include "system/quoting.hpp"

namespace corvessa {

namespace asio = boost::asio;

struct RunningGame::Impl {
  Impl(const asio::any_io_executor& executor, HANDLE process) : process(executor, process) {}
  asio::windows::object_handle process;
  bool stopped = false;
};

RunningGame::RunningGame(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunningGame::RunningGame(RunningGame&&) noexcept = default;
RunningGame& RunningGame::operator=(RunningGame&&) noexcept = default;
RunningGame::~RunningGame() = default;

namespace {

// As the token's user. CreateProcessWithTokenW needs only what an
// administrator has, but goes through the Secondary Logon service; where
// that is stopped or disabled, CreateProcessAsUserW does without it, for a
// token the system lets us assign (the desktop's own when it is our
// account's unelevated half). That one inherits our environment, which is
// then the same user's: another account's token is not ours to assign, and
// that call fails. The first call's reason is the one shown.
bool create_as(HANDLE token, const std::wstring& application, std::wstring& command_line, const wchar_t* directory,
               STARTUPINFOW& startup, PROCESS_INFORMATION& info) {
  if (::CreateProcessWithTokenW(token, 0, application.c_str(), command_line.data(), 0, nullptr, directory, &startup,
                                &info)) {
    return true;
  }
  const DWORD first = ::GetLastError();
  if (::CreateProcessAsUserW(token, application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             directory, &startup, &info)) {
    return true;
  }
  ::SetLastError(first);
  return false;
}

}  // namespace

Result<RunningGame> RunningGame::start(const asio::any_io_executor& executor, const std::filesystem::path& executable,
                                       std::intptr_t token) {
  const std::wstring application = executable.native();
  // No arguments: the command line is the program's own name, quoted the way
  // the game's runtime splits it back.
  std::wstring command_line = widen(quote_argument(path_to_utf8(executable)));
  const std::filesystem::path folder = game_working_folder(executable);
  const std::wstring directory = folder.native();
  const wchar_t* const working = directory.empty() ? nullptr : directory.c_str();

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const bool started =
      token != 0 ? create_as(reinterpret_cast<HANDLE>(token), application, command_line, working, startup, info)
                 : ::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                    working, &startup, &info) != FALSE;
  if (!started) return fail(win32_error_text(::GetLastError()));
  ::CloseHandle(info.hThread);
  return RunningGame(std::make_unique<Impl>(executor, info.hProcess));
}

asio::awaitable<bool> RunningGame::exited() {
  auto [ec] = co_await impl_->process.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return !ec && !impl_->stopped;
}

void RunningGame::stop_watching() {
  impl_->stopped = true;
  boost::system::error_code ignored;
  impl_->process.cancel(ignored);
}

}  // namespace corvessa
