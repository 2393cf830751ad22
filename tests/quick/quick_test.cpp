/*
 * Runs run_quick from start to finish against a QuickSystem whose hooks are lambdas over the
 * fixture's fields: the files are real but sit in one temporary folder, while the console, the
 * elevation, the game and the session are faked. A test writes launcher.ini, sets the fields that
 * decide what the hooks answer, queues the typed lines in input_ and calls run; it then compares
 * the outcome, the console text, the log, launcher.ini and the settings the session hook recorded.
 * SetUp runs once for a test, not once for a table row, so tests that loop over cases must reset
 * by hand whatever the previous row left behind.
 */
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "common/text.hpp"
#include "log/log.hpp"
#include "quick/quick_flow.hpp"
#include "support/fake_player_account.hpp"
#include "support/scratch_folder.hpp"

#ifndef _WIN32
#include "common/in_child_linux.hpp"
#endif

namespace corvessa {
namespace {

namespace fs = std::filesystem;

using testing::read_text;
using testing::write_file;

// Removes a test's folder, read-only files included (Windows will not delete
// those until they are writable again).
void remove_tree(const fs::path& root) {
  std::error_code ec;
  // SetUp calls this before the folder exists, so a missing root is a normal case: the walk is
  // skipped and remove_all finds nothing to delete.
  if (fs::exists(root, ec)) {
    for (const auto& entry : fs::recursive_directory_iterator(root, ec)) {
      // With add, the owner's write bit is switched on and the entry's other permission bits stay
      // as they were.
      fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(root, ec);
}

// A player's machine: the launcher's folder, Documents, the local app data
// folder, a console with typed lines, and a play session that records its
// settings instead of bridging.
class Quick : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("corvessa-quick-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // The folder's name depends only on the test's name, so what an aborted run left behind turns
    // up again here and has to go before the test writes its own files.
    remove_tree(root_);
    launcher_ = root_ / "Downloads" / "Corvessa";
    // Not created here: a missing game folder is the ordinary state for these tests, and only the
    // test of the name's sources writes into it.
    documents_ = root_ / "Documents" / "My Games" / "Tessaryn";
    app_data_ = root_ / "AppData" / "Local";
    fs::create_directories(launcher_);
    fs::create_directories(app_data_);

    // The hooks capture this and read the fields when they are called, so a test may set admin_,
    // env_ or input_ after SetUp and change them again between two runs.
    system_.is_admin = [this] { return admin_; };
    system_.relaunch_elevated = [this](std::span<const std::string> args) -> Status {
      // Noted before the refusal is decided, so a test can also check what a declined relaunch had
      // asked for.
      relaunched_ = std::vector<std::string>(args.begin(), args.end());
      if (relaunch_refused_) return fail("admin rights are needed to create the virtual network adapter");
      return {};
    };
    // No such file is made. What matters is its folder: launcher.ini and wintun.dll are expected
    // beside it.
    system_.executable_path = [this]() -> Result<fs::path> { return launcher_ / "corvessa-launcher.exe"; };
    // The player's Documents, of which the game's folder is "My Games\Tessaryn".
    account_ = std::make_shared<testing::FakePlayerAccount>(root_ / "Documents", app_data_);
    system_.find_player_account = [this] { return account_; };
    system_.env = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    system_.read_line = [this]() -> Result<std::optional<std::string>> {
      // An empty queue is the end of input, a successful read that holds no line. It differs from
      // a queued "", which is the player pressing Enter on an empty line.
      if (input_.empty()) return std::optional<std::string>{};
      std::string line = input_.front();
      input_.pop_front();
      return std::optional<std::string>(line);
    };
    system_.write = [this](std::string_view text) { console_ += text; };
    // This fixed time becomes part of the log's file name, and log_file() spells out the same
    // number, so the two have to change together.
    system_.unix_seconds = [] { return std::int64_t{1765800000}; };
    system_.prepare_game = [this](const Log& log,
                                  const std::shared_ptr<const PlayerAccount>& account) -> Result<PreparedGame> {
      prepared_for_ = account;
      // Samples whether the run is acting as the player at this very moment; the value could not
      // be recovered once run has returned.
      prepared_as_player_ = account_->acting();
      // Logged ahead of the fatal check, so a preparation that fails still leaves this line in the
      // log.
      log.line("Tessaryn in C:\\Games\\Tessaryn: 2.5 (final patch)");
      if (prepare_fatal_) return fail(*prepare_fatal_);
      return PreparedGame{.executable = "C:\\Games\\Tessaryn\\tessaryn.exe", .problems = problems_};
    };
    system_.hold_file_sha256 = [this](const fs::path& path) {
      auto held = hold_file_sha256_hex(path);
      // Stored as a weak pointer, so the fixture can watch the hold without prolonging it; whether
      // it has expired then depends on the flow alone.
      wintun_hold_ = held.hold;
      return held;
    };
    system_.run_play_session = [this](PlayConfig config, const Log& log) -> Result<Status> {
      // The outer failure: there was no session at all. It returns before played_ is set and
      // before anything is logged, which is how tests tell it from a session that ran and failed.
      if (runtime_failure_) return fail(*runtime_failure_);
      played_ = config;
      played_as_player_ = account_->acting();
      wintun_held_while_playing_ = !wintun_hold_.expired();
      log.line("connecting to relay " + config.relay);
      // The Status wrapper makes this the inner result, a session that started and then failed. A
      // bare fail would be the outer failure, as in the first line of this hook.
      if (play_failure_) return Status(fail(*play_failure_));
      return Status();
    };
  }
  void TearDown() override { remove_tree(root_); }

  Status run(std::vector<std::string> args = {}) { return run_quick(args, system_); }
  fs::path ini() const { return launcher_ / "launcher.ini"; }
  fs::path log_file() const { return app_data_ / "Corvessa" / "logs" / "launcher_1765800000.log"; }
  std::vector<std::string> log_lines() const {
    std::vector<std::string> lines;
    std::istringstream text(read_text(log_file()));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  fs::path root_, launcher_, documents_, app_data_;
  QuickSystem system_;
  std::shared_ptr<testing::FakePlayerAccount> account_;
  // Compared with account_ to show that preparation was handed the very same object, not merely an
  // equal one.
  std::shared_ptr<const PlayerAccount> prepared_for_;
  bool prepared_as_player_ = false;
  bool played_as_player_ = false;
  // Administrator by default, so that run goes straight into the flow; the elevation tests switch
  // it off.
  bool admin_ = true;
  bool relaunch_refused_ = false;
  // Stays empty as long as no relaunch was asked for, which is different from a relaunch with an
  // empty argument list.
  std::optional<std::vector<std::string>> relaunched_;
  std::map<std::string, std::string> env_;
  // Lines are taken from the front. A test that wants to prove the closing step waited queues one
  // extra "" and checks that the queue is empty afterwards.
  std::deque<std::string> input_;
  std::string console_;
  std::optional<std::string> prepare_fatal_;
  std::vector<std::string> problems_;
  // Makes the session hook fail as a whole, while play_failure_ below makes it report a session
  // that ended badly. Only the latter earns a FAILED line in the log.
  std::optional<std::string> runtime_failure_;
  std::optional<std::string> play_failure_;
  std::optional<PlayConfig> played_;
  std::weak_ptr<const void> wintun_hold_;
  bool wintun_held_while_playing_ = false;
};

TEST_F(Quick, WithoutLauncherIniShowsWhyAndWaitsForEnter) {
  input_ = {""};
  const auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  const std::string message = ini().string() + " has no relay= line; it should come with the launcher";
  EXPECT_EQ(outcome.error(), message);
  // Shows the layout of a failed run's end: a line break, the message, another line break, then
  // the closing text, which itself starts with a line break. That gives the blank line between the
  // two.
  EXPECT_EQ(console_, "\n" + message + "\n\nPress Enter to close this window.");
  EXPECT_TRUE(input_.empty());  // the Enter was read
  // The relay line is looked for before the log is opened, so this failure leaves no folder in the
  // app data.
  EXPECT_FALSE(fs::exists(app_data_ / "Corvessa"));
  EXPECT_FALSE(played_);
}

TEST_F(Quick, RelayLinesThatDoNotCount) {
  // Four near misses: a value that is blank once trimmed, a space before the equals sign, a
  // capitalised key below a section header, and a value that is not valid UTF-8.
  for (const std::string text : {"relay=   \n", "relay =ws://x/\n", "[main]\nRelay=ws://x/\n", "relay=\xFF\n"}) {
    write_file(ini(), text);
    console_.clear();
    input_ = {""};
    const auto outcome = run();
    ASSERT_FALSE(outcome.ok()) << text;
    EXPECT_NE(outcome.error().find("has no relay= line"), std::string::npos) << text;
  }
}

TEST_F(Quick, FullRunRemembersRelayNameAndRoomAndKeepsOtherLines) {
  write_file(ini(), "; Corvessa\r\nrelay=  wss://relay.example/  \r\nextra=keep me\r\n");
  env_["COMPUTERNAME"] = "DESKTOP-7";
  // The typed room has blanks at both ends and a carriage return, as a line from a Windows console
  // may have; the expected room is the bare "friday-night".
  input_ = {"  friday-night \r", ""};
  const auto outcome = run({"--trace", "1"});
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  // The relay line stays in its place with its value trimmed, the comment and the unknown line
  // survive, and name and room are added at the end with the file's own CRLF endings.
  EXPECT_EQ(read_text(ini()),
            "; Corvessa\r\nrelay=wss://relay.example/\r\nextra=keep me\r\nname=DESKTOP-7\r\nroom=friday-night\r\n");
  // The prompt ends without a line break, and what the player types is not echoed into console_,
  // so the closing text's leading line break follows the prompt directly.
  EXPECT_EQ(console_,
            "Room code (share it with the players you want to meet): "
            "\nPress Enter to close this window.");
  ASSERT_TRUE(played_);
  EXPECT_EQ(played_->relay, "wss://relay.example/");
  EXPECT_EQ(played_->room, "friday-night");
  EXPECT_EQ(played_->name, "DESKTOP-7");
  EXPECT_EQ(played_->wintun, launcher_ / "wintun.dll");
  EXPECT_EQ(played_->game, fs::path("C:\\Games\\Tessaryn\\tessaryn.exe"));
  EXPECT_TRUE(played_->trace);
  EXPECT_EQ(read_text(log_file()),
            "Corvessa launcher: player 'DESKTOP-7', room 'friday-night', relay wss://relay.example/\n"
            "Tessaryn in C:\\Games\\Tessaryn: 2.5 (final patch)\n"
            "connecting to relay wss://relay.example/\n");
}

TEST_F(Quick, ThePlayersFilesAreUsedAsThePlayerAndTheLogSaysWhose) {
  write_file(ini(), "relay=ws://relay.example/\n");
  account_->note_ = "the player's files are used and the game started as PC\\ana, without administrator rights";
  input_ = {"lobby", ""};
  ASSERT_TRUE(run().ok());
  // The account's note comes second, after the line that names the run and before the
  // preparation's own line.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "Corvessa launcher: player 'Player', room 'lobby', relay ws://relay.example/",
                             *account_->note_,
                             "Tessaryn in C:\\Games\\Tessaryn: 2.5 (final patch)",
                             "connecting to relay ws://relay.example/",
                         }));
  // With no name= line, no personal.ini and no COMPUTERNAME, the name falls through to "Player",
  // and this fallback is saved like any other name.
  EXPECT_EQ(read_text(ini()), "relay=ws://relay.example/\nname=Player\nroom=lobby\n");
  // The preparation and the session get the account, and start with our
  // rights: the firewall and the adapter need them.
  EXPECT_EQ(prepared_for_, account_);
  ASSERT_TRUE(played_);
  EXPECT_EQ(played_->player, account_);
  EXPECT_FALSE(prepared_as_player_);
  EXPECT_FALSE(played_as_player_);
}

TEST_F(Quick, NotAllowedToActAsThePlayerTouchesNoFile) {
  write_file(ini(), "relay=ws://relay.example/\n");
  account_->act_failure_ = "cannot act as PC\\ana: Access is denied";
  input_ = {"lobby", ""};
  const auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "cannot act as PC\\ana: Access is denied");
  // Byte for byte what the test wrote: the run stops before name and room are saved, even though a
  // room was queued.
  EXPECT_EQ(read_text(ini()), "relay=ws://relay.example/\n");
  EXPECT_FALSE(fs::exists(app_data_ / "Corvessa"));
  EXPECT_FALSE(played_);
}

TEST_F(Quick, ALinkPlantedForTheLogFolderGainsNothing) {
  write_file(ini(), "relay=ws://relay.example/\n");
  // An empty folder inside the test's own root serves as the link's target, so a single file in it
  // afterwards would prove that the log was written through the link.
  const fs::path elsewhere = root_ / "Windows" / "System32";
  fs::create_directories(elsewhere);
  fs::create_directories(app_data_ / "Corvessa");
  std::error_code ec;
  fs::create_directory_symlink(elsewhere, app_data_ / "Corvessa" / "logs", ec);
  if (ec || !fs::is_symlink(app_data_ / "Corvessa" / "logs")) {
    GTEST_SKIP() << "this system made no symbolic link (Wine's are Unix links; tests/windows plants one)";
  }
  input_ = {"lobby", ""};
  const auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), (app_data_ / "Corvessa" / "logs").string() +
                                 " is a junction or symbolic link; the launcher does not follow links in the "
                                 "player's folders");
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(played_);
}

TEST_F(Quick, NameComesFromIniThenProfileThenComputerThenPlayer) {
  // Each row drops one source further down. A blank name= counts as none, so "Ana" comes from the
  // profile. ".profile" leaves nothing before the suffix, "Ana.PROFILE" fails on letter case, and
  // a value with a path in it is not taken, so those rows end at the computer's name.
  const struct {
    std::string ini_extra;
    std::string personal;  // empty: no personal.ini
    std::optional<std::string> computer;
    std::string name;
  } cases[] = {
      {"name=Zed\n", "CurrentProfileFile=Ana.profile\n", "PC", "Zed"},
      {"name=   \n", "CurrentProfileFile=Ana.profile\n", "PC", "Ana"},
      {"", "CurrentProfileFile=Ana.profile\r\n", "PC", "Ana"},
      {"", "CurrentProfileFile=.profile\n", "PC", "PC"},
      {"", "CurrentProfileFile=Ana.PROFILE\n", "PC", "PC"},
      // No profile the display step would edit, so no name from it either.
      {"", "CurrentProfileFile=../Ana.profile\n", "PC", "PC"},
      {"", "CurrentProfileFile=C:\\Ana.profile\n", "PC", "PC"},
      {"", "", "PC", "PC"},
      {"", "", std::nullopt, "Player"},
  };
  for (const auto& c : cases) {
    // Has to be rewritten for each row: the run before saved its name in this file, and that name=
    // line would win over the sources the next row is about.
    write_file(ini(), "relay=ws://127.0.0.1:7710/\n" + c.ini_extra);
    fs::remove_all(documents_);
    if (!c.personal.empty()) write_file(documents_ / "personal.ini", c.personal);
    env_.clear();
    if (c.computer) env_["COMPUTERNAME"] = *c.computer;
    played_.reset();
    // The room option spares the prompt. Nothing is queued in input_, so the closing step meets
    // the end of input, which does not turn a good run into a failure.
    const auto outcome = run({"--room", "r"});
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_TRUE(played_);
    EXPECT_EQ(played_->name, c.name) << c.ini_extra << c.personal;
    EXPECT_NE(read_text(ini()).find("name=" + c.name + "\n"), std::string::npos);
  }
}

TEST_F(Quick, RoomPrompt) {
  // A room is trimmed and may have at most 64 bytes. An option that is blank or too long is passed
  // over and the prompt appears; a typed line of that kind takes the remembered room. With nothing
  // remembered the prompt repeats, so "", 65 times 'z' and " ok " make three prompts before "ok"
  // is accepted.
  const struct {
    std::optional<std::string> option;
    std::optional<std::string> remembered;
    std::deque<std::string> typed;
    std::string room;
    std::string prompts;
  } cases[] = {
      {"  abc ", std::nullopt, {}, "abc", ""},
      {std::string(65, 'x'), "last", {""}, "last", "Room code (Enter for 'last'): "},
      {"   ", std::nullopt, {"typed"}, "typed", "Room code (share it with the players you want to meet): "},
      {std::nullopt, "last", {"  "}, "last", "Room code (Enter for 'last'): "},
      {std::nullopt, "last", {std::string(65, 'y')}, "last", "Room code (Enter for 'last'): "},
      {std::nullopt, "last", {std::string(64, 'y')}, std::string(64, 'y'), "Room code (Enter for 'last'): "},
      {std::nullopt, std::nullopt, {"", std::string(65, 'z'), " ok "}, "ok",
       "Room code (share it with the players you want to meet): "
       "Room code (share it with the players you want to meet): "
       "Room code (share it with the players you want to meet): "},
  };
  for (const auto& c : cases) {
    write_file(ini(), "relay=ws://r/\n" + (c.remembered ? "room=" + *c.remembered + "\n" : std::string()));
    input_ = c.typed;
    input_.push_back("");  // the Enter of the closing step
    console_.clear();
    played_.reset();
    std::vector<std::string> args;
    if (c.option) args = {"--room", *c.option};
    const auto outcome = run(args);
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    ASSERT_TRUE(played_);
    EXPECT_EQ(played_->room, c.room);
    EXPECT_EQ(console_, c.prompts + "\nPress Enter to close this window.");
  }
}

TEST_F(Quick, EndOfInputAtThePromptGivesUp) {
  write_file(ini(), "relay=ws://r/\n");
  // Nothing is queued and no room is remembered, so the prompt meets the end of input. It must
  // give up here, since asking again would bring the same answer for ever.
  const auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "no room code given");
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(Quick, TypedRoomThatIsNotUtf8IsAReadError) {
  // A console in a legacy code page hands us bytes that are not UTF-8; the
  // relay would refuse such a room in Hello, so the prompt refuses it first.
  write_file(ini(), "relay=ws://r/\nroom=last\n");
  // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it. Unlike a room
  // that is too long, this line does not fall back to the remembered "last" but ends the run.
  input_ = {"caf\xE9", ""};
  const auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(console_, "Room code (Enter for 'last'): \nstream did not contain valid UTF-8\n\nPress Enter to close this window.");
  EXPECT_FALSE(played_);
  EXPECT_FALSE(fs::exists(log_file()));
}

TEST_F(Quick, NotAdministratorRelaunchesWithTheSameArgumentsAndTheMarkAndNoPrompt) {
  admin_ = false;
  // A misspelt option, a value with a blank and an empty argument: all three must reach the copy
  // unchanged, and the unknown option is no error here because the relaunch comes before the
  // options are read.
  const std::vector<std::string> args = {"--romo", "x y", ""};
  EXPECT_TRUE(run(args).ok());
  EXPECT_EQ(relaunched_, (std::vector<std::string>{"--romo", "x y", "", std::string(ELEVATED_COPY_MARK)}));
  // A successful relaunch ends this copy without the closing step, so there is no text and no wait
  // for Enter.
  EXPECT_EQ(console_, "");
  EXPECT_FALSE(fs::exists(app_data_ / "Corvessa")) << "the copy that relaunched wrote a log";
}

// The decision at the start of every run: run the flow, start an elevated
// copy, or end with a reason shown until Enter. A copy that carries the mark
// and still has no rights must never start another one: with User Account
// Control off, a standard account's "elevated" copy is as unelevated as its
// parent, and each would start the next for ever.
TEST_F(Quick, ElevationNeverLoopsAndEveryFailureWaitsForEnter) {
  const std::string declined = "admin rights are needed to create the virtual network adapter";
  const std::string mark(ELEVATED_COPY_MARK);
  const std::string closing = "\n\nPress Enter to close this window.";
  // In relaunched, nothing means the hook must not be called at all. All four rows end in a
  // failure, so the same checks on message, console and Enter serve each of them.
  const struct {
    const char* what;
    bool admin;
    bool refused;
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> relaunched;
    std::optional<std::string> failure;
  } cases[] = {
      {"first start, the player declines the prompt", false, true, {}, std::vector<std::string>{mark}, declined},
      {"the copy, still without rights", false, false, {mark}, std::nullopt, std::string(NO_ADMIN_RIGHTS)},
      {"the copy with options, still without rights", false, false, {"--room", "lobby", mark}, std::nullopt,
       std::string(NO_ADMIN_RIGHTS)},
      // The mark is the copy's own, never an option of the flow.
      {"the copy with rights runs the flow", true, false, {"--romo", "x", mark}, std::nullopt,
       "unknown option --romo"},
  };
  for (const auto& c : cases) {
    admin_ = c.admin;
    relaunch_refused_ = c.refused;
    relaunched_.reset();
    console_.clear();
    input_ = {""};
    const auto outcome = run(c.args);
    EXPECT_EQ(relaunched_, c.relaunched) << c.what;
    ASSERT_FALSE(outcome.ok()) << c.what;
    EXPECT_EQ(outcome.error(), *c.failure) << c.what;
    EXPECT_EQ(console_, "\n" + *c.failure + closing) << c.what;
    EXPECT_TRUE(input_.empty()) << c.what << ": the Enter was not waited for";
  }
}

TEST_F(Quick, OptionErrorsAreShownBeforeTheClosingLine) {
  // Options come as pairs of name and value, which is why a lone "--" is reported as lacking its
  // value. 256 is one more than an 8-bit number can hold.
  const struct {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--romo", "x"}, "unknown option --romo"},
      {{"--no-game", "yes"}, "bad value for --no-game: yes"},
      {{"--trace", "256"}, "bad value for --trace: 256"},
      {{"--"}, "-- needs a value"},
  };
  for (const auto& c : cases) {
    console_.clear();
    input_ = {""};
    // No launcher.ini exists in this test, yet the message is about the option: options are
    // checked before the relay line is looked for.
    const auto outcome = run(c.args);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(console_, "\n" + c.error + "\n\nPress Enter to close this window.");
  }
}

TEST_F(Quick, ProblemsAreWarningsAndNoGameStillPrepares) {
  write_file(ini(), "relay=ws://r/\n");
  problems_ = {"MSXML 4.0 is missing; the game needs it.", "cannot find the Documents folder"};
  ASSERT_TRUE(run({"--room", "r", "--no-game", "1"}).ok());
  ASSERT_TRUE(played_);
  // The preparation did return an executable; --no-game only keeps it out of the session's
  // settings, and the log below shows that the preparation ran all the same.
  EXPECT_EQ(played_->game, std::nullopt);
  const std::string log = read_text(log_file());
  // One search string spans four lines, so it also fixes their order: the preparation's line, the
  // problems in the order they were returned, then the session.
  EXPECT_NE(log.find("Tessaryn in C:\\Games\\Tessaryn: 2.5 (final patch)\n"
                     "WARNING: MSXML 4.0 is missing; the game needs it.\n"
                     "WARNING: cannot find the Documents folder\n"
                     "connecting to relay ws://r/\n"),
            std::string::npos)
      << log;
}

TEST_F(Quick, FatalPreparationEndsTheRunWithoutFailedLine) {
  write_file(ini(), "relay=ws://r/\n");
  prepare_fatal_ = "Tessaryn is not installed: its registry entry is missing";
  input_ = {""};
  const auto outcome = run({"--room", "r", "--no-game", "1"});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), *prepare_fatal_);
  EXPECT_FALSE(played_);
  // FAILED is kept for sessions that ended badly. A fatal preparation reaches the player on the
  // console and through the returned error.
  EXPECT_EQ(read_text(log_file()).find("FAILED"), std::string::npos);
  EXPECT_EQ(console_, "\n" + *prepare_fatal_ + "\n\nPress Enter to close this window.");
}

TEST_F(Quick, FailedSessionIsLoggedAsFailed) {
  write_file(ini(), "relay=ws://r/\n");
  play_failure_ = "relay closed the connection";
  input_ = {""};
  const auto outcome = run({"--room", "r"});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "relay closed the connection");
  const std::string log = read_text(log_file());
  // Compares only the tail of the log, so the FAILED line has to be the very last one.
  EXPECT_EQ(log.substr(log.size() - std::string("FAILED: relay closed the connection\n").size()),
            "FAILED: relay closed the connection\n");
}

// The runtime is built before the session logs anything; its failure ends
// the run like the steps before it, on the console only.
TEST_F(Quick, ARuntimeThatCannotBeBuiltHasNoFailedLine) {
  write_file(ini(), "relay=ws://r/\n");
  runtime_failure_ = "Resource temporarily unavailable";
  input_ = {""};
  const auto outcome = run({"--room", "r"});
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), *runtime_failure_);
  EXPECT_FALSE(played_);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Corvessa launcher: player 'Player', room 'r', relay ws://r/",
                                                   "Tessaryn in C:\\Games\\Tessaryn: 2.5 (final patch)"}));
  EXPECT_EQ(console_, "\n" + *runtime_failure_ + "\n\nPress Enter to close this window.");
}

// A release knows the wintun.dll it ships and runs no other from beside the
// launcher; the one it checked stays held until the session is over. A
// build without that digest loads whatever is there.
TEST_F(Quick, AReleaseRunsOnlyTheWintunItCameWith) {
  // SHA-256 of "abc" (FIPS 180-4 example).
  const std::string released = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const fs::path wintun = launcher_ / "wintun.dll";
  // Asks for the digest while the file is still absent, to get the system's own wording of the
  // error on whatever platform this runs. It must stay ahead of the loop, which creates the file.
  const std::string missing = "cannot read " + path_to_utf8(wintun) + ": " + error_text(file_sha256_hex(wintun).error);
  const struct {
    std::string name;
    std::string released;                // the build's setting
    std::optional<std::string> content;  // of wintun.dll; nothing: no file
    std::optional<std::string> failure;
  } cases[] = {
      {"the released one", released, "abc", std::nullopt},
      {"another one", released, "abd", "wintun.dll beside the launcher is not the one it was released with"},
      {"an empty one", released, "", "wintun.dll beside the launcher is not the one it was released with"},
      {"none", released, std::nullopt, missing},
      {"another one, not a release", "", "abd", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that succeeds leaves a log, and the refused rows check that this folder does not
    // exist, so it is cleared for each row.
    remove_tree(app_data_ / "Corvessa");
    write_file(ini(), "relay=ws://r/\n");
    // Without this the row named "none" would find the file of the row before it.
    fs::remove(wintun);
    if (c.content) write_file(wintun, *c.content);
    system_.released_wintun_sha256 = c.released;
    played_.reset();
    wintun_held_while_playing_ = false;
    console_.clear();
    input_ = {""};
    const auto outcome = run({"--room", "r"});
    if (!c.failure) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      ASSERT_TRUE(played_);
      EXPECT_EQ(played_->wintun, wintun);
      // Sampled inside the session hook: the hold must be alive during the session when the build
      // has a digest, and there is none when it has not.
      EXPECT_EQ(wintun_held_while_playing_, !c.released.empty());
      // Once run has returned nobody may own the hold any longer. The fixture's own pointer is
      // weak and does not count.
      EXPECT_TRUE(wintun_hold_.expired()) << "still held after the session";
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), *c.failure);
    EXPECT_EQ(console_, "\n" + *c.failure + "\n\nPress Enter to close this window.");
    // Refused before anything else: no room asked, no log, nothing prepared.
    EXPECT_FALSE(played_);
    EXPECT_FALSE(fs::exists(app_data_ / "Corvessa"));
    EXPECT_EQ(read_text(ini()), "relay=ws://r/\n");
  }
}

TEST_F(Quick, UnwritableLauncherIniDoesNotStopTheRun) {
  write_file(ini(), "relay=ws://r/\n");
  fs::permissions(ini(), fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
#ifdef _WIN32
  // The launcher keeps the read-only mark itself, Wine or not (Wine running
  // as root lets anyone write such a file in place).
  const bool enforced = true;
#else
  // Root may write anything; only another user is refused.
  const bool enforced = !std::ofstream(ini(), std::ios::app).good();
#endif
  const auto outcome = run({"--room", "r"});
  // Windows will not delete a read-only file; give the write right back first.
  fs::permissions(ini(), fs::perms::owner_write, fs::perm_options::add);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(played_);
  if (enforced) {
    EXPECT_EQ(read_text(ini()), "relay=ws://r/\n");
    // Said once, right after the run's first line, in the system's words.
    const auto lines = log_lines();
    ASSERT_GE(lines.size(), 2u);
    const std::string head = "WARNING: cannot write " + ini().string() + ": ";
    const std::string tail = "; name and room are not remembered for the next run";
    // A search from the back limited to position 0 matches only when the line starts with head.
    EXPECT_EQ(lines[1].rfind(head, 0), 0u) << lines[1];
    // Strictly longer than both parts together, so some text from the system has to stand between
    // them; its wording is left open.
    EXPECT_GT(lines[1].size(), head.size() + tail.size()) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(tail)) << lines[1];
    EXPECT_EQ(testing::names_in(launcher_), std::vector<std::string>{"launcher.ini"});
  }
}

#ifndef _WIN32
// The disk fills up while launcher.ini is rewritten: the file keeps every
// byte it had, the relay line included, nothing else is left beside it, the
// log says so, and the run goes on.
TEST_F(Quick, LauncherIniCutShortStaysWholeAndIsAWarning) {
  // These are 1017 bytes and the limit set below is 1021. Adding "name=Player" and "room=r" with
  // their line ends takes 19 more, 1036 in all, so the rewrite is cut short. The long comment line
  // puts the limit high enough for the much shorter log to be written in full.
  const std::string before = "; " + std::string(1000, '-') + "\nrelay=ws://r/\n";
  write_file(ini(), before);
  // The console's writer thread ends first: a child forked while it writes
  // the earlier tests' lines inherits whatever lock it held at that moment
  // (the allocator's, the stream's) with nobody left to release it, and
  // waits on it for ever.
  finish_console_lines();
  // The limit is set inside the child, so the test program itself keeps writing freely. What the
  // run changes in the fixture's fields stays in the child too, so only the returned status and
  // the files on disk can be checked here.
  const Status outcome = testing::in_child([&] { testing::limit_file_size(before.size() + 4); },
                                           [&] { return run({"--room", "r"}); });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(read_text(ini()), before);
  EXPECT_EQ(testing::names_in(launcher_), std::vector<std::string>{"launcher.ini"});
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "Corvessa launcher: player 'Player', room 'r', relay ws://r/",
                             "WARNING: cannot write " + ini().string() +
                                 ": File too large; name and room are not remembered for the next run",
                             "Tessaryn in C:\\Games\\Tessaryn: 2.5 (final patch)",
                             "connecting to relay ws://r/",
                         }));
}
#endif

}  // namespace
}  // namespace corvessa
