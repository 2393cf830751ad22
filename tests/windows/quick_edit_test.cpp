// QuickEdit off while quick mode's play session runs, against a real console:
// the guard itself on this program's console input, and the shipped exe
// sharing that console with this program as a player's launcher shares its
// window. Wine gives a program a console only when its input is a terminal,
// so CTest runs this program with a pseudo-terminal as its standard input
// (on_console.sh).
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quick/quick_edit.hpp"
#include "system/quoting.hpp"
#include "windows/fake_install.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using testing::text_of;
using testing::write_file;

constexpr DWORD QUICK_EDIT = ENABLE_QUICK_EDIT_MODE;
constexpr DWORD EXTENDED = ENABLE_EXTENDED_FLAGS;
// What a console window's input has: line input with echo, and QuickEdit.
constexpr DWORD PLAYERS_MODE =
    ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_INSERT_MODE | QUICK_EDIT | EXTENDED;

HANDLE console_input() { return ::GetStdHandle(STD_INPUT_HANDLE); }

DWORD input_mode() {
  DWORD mode = 0;
  EXPECT_TRUE(::GetConsoleMode(console_input(), &mode)) << last_error_text();
  return mode;
}

// Every test starts from a known mode and leaves the console as it found it.
class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::GetConsoleMode(console_input(), &found_))
        << "standard input is no console: run this program through on_console.sh";
  }
  void TearDown() override { ::SetConsoleMode(console_input(), found_ | EXTENDED); }

  static void set_mode(DWORD mode) { ASSERT_TRUE(::SetConsoleMode(console_input(), mode)) << last_error_text(); }

  DWORD found_ = 0;
};

using QuickEditGuard = ConsoleTest;

TEST_F(QuickEditGuard, TurnsQuickEditOffWhileItLivesAndPutsTheModeBack) {
  const DWORD mode = PLAYERS_MODE;
  set_mode(mode);
  ASSERT_EQ(input_mode(), mode);
  {
    const QuickEditOff guard;
    // Only QuickEdit changes: line input and echo stay for the closing prompt.
    EXPECT_EQ(input_mode(), mode & ~QUICK_EDIT);
  }
  EXPECT_EQ(input_mode(), mode);
}

TEST_F(QuickEditGuard, LeavesAConsoleWithoutQuickEditAsItIs) {
  const DWORD mode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | EXTENDED;
  set_mode(mode);
  {
    const QuickEditOff guard;
    EXPECT_EQ(input_mode(), mode);
    // Whatever the session's own code does to the mode meanwhile is not undone.
    set_mode(mode & ~ENABLE_ECHO_INPUT);
  }
  EXPECT_EQ(input_mode(), mode & ~ENABLE_ECHO_INPUT);
}

TEST_F(QuickEditGuard, DoesNothingWhenStandardInputIsNoConsole) {
  const DWORD mode = ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | QUICK_EDIT | EXTENDED;
  set_mode(mode);
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, nullptr, 0));
  const UniqueHandle read_owner(read_end), write_owner(write_end);
  {
    const QuickEditOff guard(reinterpret_cast<std::intptr_t>(read_end));
    EXPECT_EQ(input_mode(), mode);
  }
  EXPECT_EQ(input_mode(), mode);
}

// A relay that takes the connection and never answers it, so the session
// waits at "connecting to relay" until the test lets it go.
class SilentRelay {
 public:
  SilentRelay() {
    WSADATA data;
    started_ = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    listener_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(listener_, 1) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~SilentRelay() {
    hang_up();
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
    if (started_) ::WSACleanup();
  }
  SilentRelay(const SilentRelay&) = delete;
  SilentRelay& operator=(const SilentRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Takes the launcher's connection; false when none came within a minute.
  bool take_connection() {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener_, &ready);
    timeval limit{60, 0};
    if (::select(0, &ready, nullptr, nullptr, &limit) != 1) return false;
    connection_ = ::accept(listener_, nullptr, nullptr);
    return connection_ != INVALID_SOCKET;
  }
  void hang_up() {
    if (connection_ != INVALID_SOCKET) ::closesocket(connection_);
    connection_ = INVALID_SOCKET;
  }

 private:
  bool started_ = false;
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET connection_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// The exe's standard output, read as it comes.
class OutputPipe {
 public:
  OutputPipe() {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    EXPECT_TRUE(::CreatePipe(&r, &w, &inherit, 0));
    ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    read_ = UniqueHandle(r);
    write_ = UniqueHandle(w);
  }
  HANDLE child_end() const { return write_.get(); }
  void close_child_end() { write_.reset(); }
  // Reads until `text` has come; false at the end of the output.
  bool read_until(const std::string& text) {
    char buffer[4096];
    DWORD n = 0;
    while (text_.find(text) == std::string::npos) {
      if (!::ReadFile(read_.get(), buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
      text_.append(buffer, n);
    }
    return true;
  }
  const std::string& text() const { return text_; }

 private:
  UniqueHandle read_, write_;
  std::string text_;
};

// The Enter key, typed into the console.
void press_enter() {
  INPUT_RECORD keys[2]{};
  for (int i = 0; i < 2; ++i) {
    keys[i].EventType = KEY_EVENT;
    keys[i].Event.KeyEvent.bKeyDown = i == 0;
    keys[i].Event.KeyEvent.wRepeatCount = 1;
    keys[i].Event.KeyEvent.wVirtualKeyCode = VK_RETURN;
    keys[i].Event.KeyEvent.uChar.UnicodeChar = L'\r';
  }
  DWORD written = 0;
  EXPECT_TRUE(::WriteConsoleInputW(console_input(), keys, 2, &written)) << last_error_text();
}

class QuickModeConsole : public testing::FakeInstall {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::GetConsoleMode(console_input(), &found_))
        << "standard input is no console: run this program through on_console.sh";
    FakeInstall::SetUp();
  }
  void TearDown() override {
    FakeInstall::TearDown();
    ::SetConsoleMode(console_input(), found_ | EXTENDED);
  }
  DWORD found_ = 0;
};

TEST_F(QuickModeConsole, QuickEditIsOffWhileTheSessionRunsAndBackForTheClosingLine) {
  register_game();
  SilentRelay relay;
  ASSERT_NE(relay.port(), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(relay.port()) + "/";
  write_file(bin_ / "launcher.ini", "relay=" + url + "\r\nname=Bob\r\n");
  const DWORD mode = PLAYERS_MODE;
  ASSERT_TRUE(::SetConsoleMode(console_input(), mode));

  // The launcher shares this program's console, as it shares the player's
  // window; its output comes through a pipe so the test can follow it.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const UniqueHandle console(::CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           &inherit, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(console) << last_error_text();
  OutputPipe output;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = console.get();
  startup.hStdOutput = output.child_end();
  startup.hStdError = output.child_end();
  const std::vector<std::string> arguments = {text_of(launcher()), "--room", "tavern", "--no-game", "1"};
  std::wstring command_line = widen(join_command_line(arguments));
  const RunEnvironment environment(*this, 0, "", "");
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(::CreateProcessW(launcher().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &startup, &info))
      << last_error_text();
  const UniqueHandle process(info.hProcess), thread(info.hThread);
  output.close_child_end();

  // The session has begun and waits for the relay.
  ASSERT_TRUE(output.read_until("connecting to relay " + url)) << output.text();
  ASSERT_TRUE(relay.take_connection()) << output.text();
  DWORD during = 0;
  ASSERT_TRUE(::GetConsoleMode(console_input(), &during));
  EXPECT_EQ(during, mode & ~QUICK_EDIT) << "QuickEdit is still on while the session runs";

  // The relay goes away: the session ends, and by the closing line the
  // player's mode is back.
  relay.hang_up();
  ASSERT_TRUE(output.read_until("Press Enter to close this window.")) << output.text();
  DWORD closing = 0;
  ASSERT_TRUE(::GetConsoleMode(console_input(), &closing));
  EXPECT_EQ(closing, mode) << "the player's console mode is not back for the closing line";

  press_enter();
  ASSERT_EQ(::WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0) << output.text();
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  EXPECT_EQ(code, 1u);
  EXPECT_NE(output.text().find("FAILED: "), std::string::npos) << output.text();
  EXPECT_EQ(input_mode(), mode);
}

}  // namespace
}  // namespace corvessa
