// The game on Windows: CreateProcessW in its folder on the launcher's console,
// and the process handle waited on by the runtime, so the watch can be
// stopped at any time without leaving a thread blocked on the game.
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

Result<RunningGame> RunningGame::start(const asio::any_io_executor& executor, const std::filesystem::path& executable) {
  const std::wstring application = executable.native();
  // No arguments: the command line is the program's own name, quoted the way
  // the game's runtime splits it back.
  std::wstring command_line = widen(quote_argument(path_to_utf8(executable)));
  const std::filesystem::path folder = game_working_folder(executable);
  const std::wstring directory = folder.native();

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
    return fail(win32_error_text(::GetLastError()));
  }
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
