// Quick mode of the shipped exe as a player meets it, under Wine: the
// conversation through a piped standard input, launcher.ini beside the exe,
// the per-run log under the local application data folder, the preparation
// of the fake installation (fake_install.hpp), and the closing step. The
// relay is a loopback port nothing listens on, so every full run ends in the
// play session's failure, which is the last step this test can reach
// without a Wintun driver.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>
#include <thread>
#include <vector>

#include "settings/settings.hpp"
#include "system/quoting.hpp"
#include "windows/fake_install.hpp"
#include "windows/support.hpp"

namespace corvessa {
namespace {

namespace fs = std::filesystem;
using testing::console_text;
using testing::lines_of;
using testing::read_text;
using testing::text_of;
using testing::write_file;

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    h_ = nullptr;
  }
  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_ = nullptr;
};

// Runs `program` with `input` on a pipe as its standard input (closed after
// the last byte) and both output streams captured.
ProcessOutput run_with_input(const fs::path& program, const std::vector<std::string>& arguments,
                             const std::string& input) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle in_read, in_write, out_read, out_write, err_read, err_write;
  EXPECT_TRUE(::CreatePipe(in_read.out(), in_write.out(), &inherit, 0));
  EXPECT_TRUE(::CreatePipe(out_read.out(), out_write.out(), &inherit, 0));
  EXPECT_TRUE(::CreatePipe(err_read.out(), err_write.out(), &inherit, 0));
  for (const HANDLE ours : {in_write.get(), out_read.get(), err_read.get()}) {
    ::SetHandleInformation(ours, HANDLE_FLAG_INHERIT, 0);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in_read.get();
  startup.hStdOutput = out_write.get();
  startup.hStdError = err_write.get();
  std::vector<std::string> all = {text_of(program)};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::wstring command_line = widen(join_command_line(all));
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
    ADD_FAILURE() << "cannot start " << text_of(program) << ": " << win32_error_text(::GetLastError());
    return {};
  }
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  in_read.reset();
  out_write.reset();
  err_write.reset();

  std::thread writer([&] {
    DWORD n = 0;
    // A launcher that stops reading early breaks the pipe; what it did read
    // is what the test checks.
    if (!input.empty()) ::WriteFile(in_write.get(), input.data(), static_cast<DWORD>(input.size()), &n, nullptr);
    in_write.reset();
  });
  std::string err;
  std::thread err_reader([&] { err = testing::read_to_end(err_read.get()); });
  ProcessOutput output;
  output.out = testing::read_to_end(out_read.get());
  writer.join();
  err_reader.join();
  output.err = std::move(err);
  ::WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(process.get(), &code);
  output.exit_code = static_cast<int>(code);
  return output;
}

constexpr char closing[] = "\nPress Enter to close this window.";
constexpr char prompt_without_default[] = "Room code (share it with the players you want to meet): ";

class QuickExe : public testing::FakeInstall {
 protected:
  void SetUp() override {
    FakeInstall::SetUp();
    if (HasFatalFailure()) return;
    const auto app_data = local_app_data_dir();
    ASSERT_TRUE(app_data.has_value());
    logs_ = *app_data / "Corvessa" / "logs";
    fs::remove_all(logs_);
    const std::uint16_t port = testing::closed_port();
    ASSERT_NE(port, 0);
    relay_ = "ws://127.0.0.1:" + std::to_string(port) + "/";
  }

  void TearDown() override {
    fs::remove_all(logs_);
    FakeInstall::TearDown();
  }

  fs::path ini() const { return bin_ / "launcher.ini"; }

  ProcessOutput quick(const std::string& input, const std::vector<std::string>& arguments = {}) {
    const RunEnvironment environment(*this, 0, "", "");
    return run_with_input(launcher(), arguments, input);
  }

  // The one log this run left.
  std::string run_log() const {
    std::vector<fs::path> logs;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs_, ec)) logs.push_back(entry.path());
    EXPECT_EQ(logs.size(), 1u);
    if (logs.size() != 1) return {};
    const std::string name = text_of(logs[0].filename());
    EXPECT_TRUE(name.starts_with("launcher_") && name.ends_with(".log")) << name;
    return read_text(logs[0]);
  }

  // What the play session says when the relay cannot be reached: the relay
  // client's own text, whatever the system's wording.
  static std::string relay_failure(const std::string& log) {
    const auto at = log.rfind("FAILED: IO error: ");
    if (at == std::string::npos) return {};
    return log.substr(at + 8, log.size() - at - 9);
  }

  fs::path logs_;
  std::string relay_;
};

TEST_F(QuickExe, WithoutLauncherIniSaysWhereItShouldBeAndWaitsForEnter) {
  const auto result = quick("\r\n");
  EXPECT_EQ(result.exit_code, 1);
  const std::string message = text_of(ini()) + " has no relay= line; it should come with the launcher";
  EXPECT_EQ(result.out, console_text("\n" + message + "\n" + closing));
  // Shown to the player first, then reported by the entry like any failure.
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: " + message + "\n"));
  EXPECT_FALSE(fs::exists(logs_));
}

TEST_F(QuickExe, EnterTakesTheRememberedRoomAndLauncherIniKeepsItsOtherLines) {
  register_game();
  write_file(ini(), "; our group's relay\r\nrelay=  " + relay_ + "  \r\nname=Bob\r\nroom=tavern\r\ntheme=dark\r\n");
  const auto result = quick("\r\n\r\n");
  EXPECT_EQ(result.exit_code, 1);

  const std::string log = run_log();
  const std::string failure = relay_failure(log);
  ASSERT_FALSE(failure.empty()) << log;
  ASSERT_EQ(lines_of(log).size(), 8u) << log;
  const std::vector<std::string> expected = {
      "Corvessa launcher: player 'Bob', room 'tavern', relay " + relay_,
      lines_of(log).at(1),  // whose account: Wine has no unelevated desktop user
      "Tessaryn in " + install_dir() + ": 2.5 (final patch)",
      "firewall: allowed the game on Private networks and on the virtual network 10.77.0.0/24",
      "display: personal.ini now offers all resolutions",
      lines_of(log).at(5),  // the monitor's mode under Wine; the setup tests pin it down
      "connecting to relay " + relay_,
      "FAILED: " + failure,
  };
  EXPECT_EQ(lines_of(log), expected);
  EXPECT_TRUE(expected[1].starts_with("could not find the desktop's user without administrator rights (") &&
              expected[1].ends_with("); files and the game use this account"))
      << expected[1];
  EXPECT_TRUE(expected[5].starts_with("display: profile ")) << expected[5];

  // The console shows the prompt, the log's lines, the failure and the
  // closing line.
  EXPECT_EQ(result.out, console_text("Room code (Enter for 'tavern'): " + log + "\n" + failure + "\n" + closing));
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: " + failure + "\n"));
  EXPECT_EQ(read_text(ini()), "; our group's relay\r\nrelay=" + relay_ + "\r\nname=Bob\r\nroom=tavern\r\ntheme=dark\r\n");
  EXPECT_EQ(scripts().size(), 1u);
  // Every rewrite went through a temporary file, and none is left over.
  EXPECT_EQ(testing::names_in(bin_),
            (std::vector<std::string>{"corvessa-launcher.exe", "launcher.ini", "powershell.exe"}));
  EXPECT_EQ(testing::names_in(documents_), (std::vector<std::string>{"Ana", "personal.ini", "personal.ini.corvessa.bak"}));
}

TEST_F(QuickExe, WithoutADefaultTheRoomIsAskedUntilItFits) {
  register_game();
  write_file(game_ / "tessaryn.exe", "MZ -- some other build of the game");
  write_file(ini(), "relay=" + relay_ + "\n");
  // 65 bytes is one too many; an empty line has no default to fall back on.
  const auto result = quick(std::string(65, 'x') + "\r\n\r\n  lobby  \r\n\r\n");
  EXPECT_EQ(result.exit_code, 1);
  const std::string out = result.out;
  std::string prompts = std::string(prompt_without_default) + prompt_without_default + prompt_without_default;
  EXPECT_TRUE(out.starts_with(prompts + "Corvessa launcher: player 'Ana', room 'lobby', relay ")) << out;
  // The name came from the game's current profile.
  EXPECT_EQ(read_text(ini()), "relay=" + relay_ + "\nname=Ana\nroom=lobby\n");
  // An unknown version is a warning, and the session still starts.
  const auto lines = lines_of(run_log());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3],
            "WARNING: online play needs the final v2.5 patch (this copy is unknown version). See " + help_link_patch() +
                " for where to get it; install it, then run setup again");
  EXPECT_EQ(lines[lines.size() - 2], "connecting to relay " + relay_);
}

TEST_F(QuickExe, EndOfInputAtThePromptGivesUp) {
  register_game();
  write_file(ini(), "relay=" + relay_ + "\r\n");
  const auto result = quick("");
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, console_text(std::string(prompt_without_default) + "\nno room code given\n" + closing));
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: no room code given\n"));
  EXPECT_FALSE(fs::exists(logs_));
  EXPECT_EQ(read_text(ini()), "relay=" + relay_ + "\r\n");
}

TEST_F(QuickExe, NameComesFromIniThenProfileThenComputerThenPlayer) {
  register_game();
  const struct {
    const char* why;
    bool name_in_ini;
    bool profile;
    std::optional<std::wstring> computer;
    std::string expected;
  } cases[] = {
      {"launcher.ini", true, true, L"TESTBOX", "Bob"},
      {"profile", false, true, L"TESTBOX", "Ana"},
      {"computer", false, false, L"TESTBOX", "TESTBOX"},
      {"nothing", false, false, std::nullopt, "Player"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    fs::remove_all(logs_);
    write_file(ini(), "relay=" + relay_ + "\r\n" + (c.name_in_ini ? "name=Bob\r\n" : ""));
    if (!c.profile) fs::remove(documents_ / "personal.ini");
    const testing::ScopedVariable computer(L"COMPUTERNAME", c.computer);
    // --room skips the prompt; the one line is the closing Enter.
    const auto result = quick("\r\n", {"--room", "r1"});
    EXPECT_EQ(result.exit_code, 1);
    const auto lines = lines_of(run_log());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], "Corvessa launcher: player '" + c.expected + "', room 'r1', relay " + relay_);
    EXPECT_EQ(read_text(ini()), "relay=" + relay_ + "\r\nname=" + c.expected + "\r\nroom=r1\r\n");
  }
}

TEST_F(QuickExe, NoGameStillPreparesTheGame) {
  register_game();
  write_file(ini(), "relay=" + relay_ + "\r\n");
  const auto result = quick("\r\n", {"--room", "r1", "--no-game", "1"});
  EXPECT_EQ(result.exit_code, 1);
  const auto lines = lines_of(run_log());
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "Tessaryn in " + install_dir() + ": 2.5 (final patch)");
  EXPECT_EQ(lines[6], "connecting to relay " + relay_);
  EXPECT_EQ(scripts().size(), 1u);
}

// A junction another program of the player's planted where the log goes
// would have the launcher, with administrator rights, create a file in any
// folder. It is refused, and nothing appears where it leads.
TEST_F(QuickExe, AJunctionPlantedForTheLogFolderGainsNothing) {
  register_game();
  write_file(ini(), "relay=" + relay_ + "\r\n");
  const fs::path elsewhere = scratch_ / "System32";
  fs::create_directories(elsewhere);
  fs::create_directories(logs_.parent_path());
  testing::remove_folder_link(logs_);  // one a killed run left behind
  ASSERT_EQ(testing::plant_folder_link(logs_, elsewhere), "");
  const auto result = quick("\r\n", {"--room", "r1"});
  testing::remove_folder_link(logs_);

  EXPECT_EQ(result.exit_code, 1);
  const std::string message =
      text_of(logs_) + " is a junction or symbolic link; the launcher does not follow links in the player's folders";
  EXPECT_EQ(result.out, console_text("\n" + message + "\n" + closing));
  EXPECT_EQ(result.err, console_text("corvessa-launcher failed: " + message + "\n"));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(logs_));
  EXPECT_TRUE(fs::exists(elsewhere));
}

}  // namespace
}  // namespace corvessa
