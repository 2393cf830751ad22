// run_powershell against stand-in `powershell` scripts that this test puts
// first on its own PATH.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "system/environment_linux.hpp"
#include "system/quoting.hpp"
#include "support/scratch_folder.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

using testing::ScopedEnvironment;
using testing::ScratchFolder;
using testing::write_file;

class RunPowershell : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stand-in needs the ordinary tools; our folder comes first.
    environment_.set("PATH", folder_.path().string() + ":/usr/bin:/bin");
  }

  void install_powershell(std::string_view body) {
    const auto path = folder_ / "powershell";
    write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  ScratchFolder folder_;
  ScopedEnvironment environment_;
};

TEST_F(RunPowershell, TurnsExitCodeAndStreamsIntoTheOutcome) {
  const struct {
    std::string_view name;
    std::string_view body;
    bool ok;
    std::string_view text;
  } cases[] = {
      {"output", R"(printf '  route added\r\n\n')", true, "route added"},
      {"unicode blanks trimmed", R"(printf '\342\200\203\302\240ready\342\200\250\t')", true, "ready"},
      {"no output", "exit 0", true, ""},
      {"error stream ignored on success", "echo warning >&2", true, ""},
      {"both streams", "echo 'New-NetRoute : failed'; echo 'Access denied' >&2; exit 1", false,
       "New-NetRoute : failed Access denied"},
      {"only error", "echo denied >&2; exit 1", false, " denied"},
      {"only output", "echo partial; exit 2", false, "partial "},
      {"nothing at all", "exit 1", false, " "},
      {"killed", "kill -KILL $$", false, " "},
      {"not UTF-8", R"(printf 'caf\351 \377'; exit 0)", true, "caf\xEF\xBF\xBD \xEF\xBF\xBD"},
      {"not UTF-8 error", R"(printf 'x\201' >&2; exit 1)", false, " x\xEF\xBF\xBD"},
      {"CLIXML error",
       R"(printf '#< CLIXML\r\n<Objs Version="1.1.0.1"><Obj S="progress" RefId="0"><AV>Preparing</AV></Obj>)"
       R"(<S S="Error">New-NetRoute : denied_x000D__x000A_</S><S S="Error">+ &lt;x&gt;_x000D__x000A_</S></Objs>' >&2;)"
       R"( exit 1)",
       false, " New-NetRoute : denied\r\n+ <x>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_powershell(c.body);
    const auto result = run_powershell("Get-Date");
    ASSERT_EQ(result.ok(), c.ok) << (result.ok() ? *result : result.error());
    EXPECT_EQ(result.ok() ? *result : result.error(), c.text);
  }
}

TEST_F(RunPowershell, PassesExactlyTheSixArguments) {
  install_powershell(R"(printf '%s\n' "$#" "$@")");
  const std::string script = "New-NetRoute -DestinationPrefix '203.0.113.80/32' -ErrorAction Stop";
  const auto result = run_powershell(script);
  ASSERT_TRUE(result.ok()) << result.error();
  std::string expected = "6";
  for (const auto& argument : powershell_arguments(script)) expected += "\n" + argument;
  EXPECT_EQ(*result, expected);
}

// Whatever PSModulePath the launcher was started with (the player's, with
// the player's own module folder first), PowerShell gets the system's
// module folder alone; the rest of the environment passes as it was.
TEST_F(RunPowershell, GetsOnlyTheSystemsModuleFolder) {
  environment_.set("PSModulePath", "/home/player/Documents/WindowsPowerShell/Modules:/opt/modules");
  environment_.set("CORVESSA_TEST_KEPT", "kept");
  install_powershell(R"(printf '%s|%s' "$PSModulePath" "$CORVESSA_TEST_KEPT")");
  const auto result = run_powershell("Get-NetFirewallRule");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(*result, (folder_ / "Modules").string() + "|kept");
}

TEST_F(RunPowershell, DrainsSeveralMegabytesOnBothStreams) {
  // Error, then output, then error again: a runner that reads one stream to
  // its end before the other would wait forever on a child blocked writing.
  install_powershell(
      "head -c 1048576 /dev/zero | tr '\\0' e >&2\n"
      "head -c 4194304 /dev/zero | tr '\\0' o\n"
      "head -c 3145728 /dev/zero | tr '\\0' e >&2\n"
      "exit 5");
  const auto result = run_powershell("Get-NetFirewallRule");
  ASSERT_FALSE(result.ok());
  const std::string& text = result.error();
  ASSERT_EQ(text.size(), 4194304u + 1u + 4194304u);
  EXPECT_EQ(text.find_first_not_of('o'), 4194304u);
  EXPECT_EQ(text[4194304], ' ');
  EXPECT_EQ(text.find_first_not_of('e', 4194305), std::string::npos);
}

TEST_F(RunPowershell, MissingPowershellCannotRun) {
  const std::string expected =
      "could not run PowerShell: " + std::make_error_code(std::errc::no_such_file_or_directory).message();
  // Nowhere on PATH at all.
  EXPECT_EQ(run_powershell("exit 0").error(), expected);
  // There, but its interpreter is missing: found, then fails to start.
  write_file(folder_ / "powershell", "#!/no/such/shell\n");
  ASSERT_EQ(::chmod((folder_ / "powershell").c_str(), 0755), 0);
  EXPECT_EQ(run_powershell("exit 0").error(), expected);
}

}  // namespace
}  // namespace corvessa
