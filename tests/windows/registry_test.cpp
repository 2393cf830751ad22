// game_install_dir against values written into the registry the way an
// installer leaves them: with the system's own reg.exe, and, for data no
// tool writes, with RegSetValueExW.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <functional>

#include "system/process.hpp"
#include "system/system.hpp"
#include "windows/support.hpp"

namespace corvessa {
namespace {

// Checks game_install_dir by writing one machine-wide registry key and comparing what the function
// then answers. Values arrive by two routes: reg and reg_add run the system's reg.exe, while
// set_raw stores exact bytes through the Windows API. The key is shared by all the tests and
// deleted before and after each one, so they must not run at the same time against one registry.
constexpr char key_path[] = "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft Games\\Tessaryn";
// The same key as key_path, without the hive, which the API takes as a separate handle. Change
// both together, or the cleanup and set_raw would work on another key than reg.exe.
constexpr wchar_t key_below_hklm[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft Games\\Tessaryn";

class GameInstallDir : public ::testing::Test {
 protected:
  void SetUp() override { remove_key(); }
  void TearDown() override { remove_key(); }

  // Deletes the key itself along with its values, which the "no key at all" check relies on. The
  // result is ignored because a missing key is normal here.
  static void remove_key() { ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, key_below_hklm); }

  // reg.exe with the arguments after "reg"; the test fails if it does.
  static void reg(std::vector<std::string> arguments) {
    const auto tool = find_system_tool("reg");
    ASSERT_TRUE(tool.has_value());
    const auto result = run_process(*tool, arguments);
    ASSERT_TRUE(result.ok()) << result.error();
    // A started reg.exe can still refuse the request, and says so only by its exit code.
    ASSERT_EQ(result->exit_code, 0) << result->out << result->err;
  }

  static void reg_add(const std::string& type, const std::string& data, const std::string& name = "SetupPath") {
    // With /f an existing value is replaced without a question, so one test can write SetupPath
    // several times.
    reg({"add", key_path, "/v", name, "/t", type, "/d", data, "/f"});
  }

  // Raw bytes under SetupPath, for data that reg.exe cannot express.
  static void set_raw(DWORD type, const std::vector<unsigned char>& bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, key_below_hklm, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size counts bytes and no terminator is added. The status is kept so that the key is
    // closed before a failed assertion can leave the function.
    const LSTATUS status = ::RegSetValueExW(key, L"SetupPath", 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    ::RegCloseKey(key);
    ASSERT_EQ(status, ERROR_SUCCESS);
  }

  // UTF-16 code units as little-endian bytes: 0xD83C becomes 3C D8. A terminator is there only if
  // the list ends in 0.
  static std::vector<unsigned char> units(std::initializer_list<char16_t> list) {
    std::vector<unsigned char> bytes;
    for (const char16_t u : list) {
      bytes.push_back(static_cast<unsigned char>(u & 0xFF));
      bytes.push_back(static_cast<unsigned char>(u >> 8));
    }
    return bytes;
  }
};

TEST_F(GameInstallDir, ReadsEveryStringTypeAsWritten) {
  // 20009 characters: far beyond MAX_PATH, yet short enough for the 32767 a Windows command line
  // can hold.
  const std::string long_folder = "C:\\Games\\" + std::string(20000, 'x');
  const struct {
    const char* name;
    std::string type;
    std::string data;
    std::string expected;
  } cases[] = {
      {"plain string", "REG_SZ", "C:\\Games\\Tessaryn", "C:\\Games\\Tessaryn"},
      {"blanks and a trailing backslash", "REG_SZ", "C:\\Program Files (x86)\\Tessaryn\\",
       "C:\\Program Files (x86)\\Tessaryn\\"},
      {"non-ASCII", "REG_SZ", "D:\\Spiele\\Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE",
       "D:\\Spiele\\Zo\xC3\xAB \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAE"},
      // Never expanded: the text is the folder as the registry holds it.
      {"expandable string", "REG_EXPAND_SZ", "%ProgramFiles%\\Tessaryn", "%ProgramFiles%\\Tessaryn"},
      {"multi-string with one entry", "REG_MULTI_SZ", "C:\\Games\\Tessaryn", "C:\\Games\\Tessaryn"},
      {"very long", "REG_SZ", long_folder, long_folder},
      {"blank padding kept", "REG_SZ", " C:\\Games ", " C:\\Games "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reg_add(c.type, c.data);
    EXPECT_EQ(game_install_dir(), std::optional<std::string>(c.expected));
  }
}

// The steps build on one key, so their order matters: InstallPath is still there when SetupPath
// becomes a DWORD and then binary, and must not be taken in its place.
TEST_F(GameInstallDir, IsAbsentWithoutAStringNamedSetupPath) {
  EXPECT_EQ(game_install_dir(), std::nullopt) << "no key at all";

  reg({"add", key_path, "/f"});
  EXPECT_EQ(game_install_dir(), std::nullopt) << "key without values";

  reg_add("REG_SZ", "C:\\Games\\Tessaryn", "InstallPath");
  EXPECT_EQ(game_install_dir(), std::nullopt) << "value under another name";

  reg_add("REG_DWORD", "1");
  EXPECT_EQ(game_install_dir(), std::nullopt) << "DWORD";

  reg_add("REG_BINARY", "433a5c");
  EXPECT_EQ(game_install_dir(), std::nullopt) << "binary";
}

// Unpaired surrogates become U+FFFD (EF BF BD in UTF-8), while the pair D83C DFAE joins to
// U+1F3AE. A value with no bytes is present but empty, so it gives "" and not nullopt.
TEST_F(GameInstallDir, DecodesRawStringData) {
  const struct {
    const char* name;
    DWORD type;
    std::vector<unsigned char> bytes;
    std::string expected;
  } cases[] = {
      {"unterminated", REG_SZ, units({u'C', u':', u'\\', u'G'}), "C:\\G"},
      {"several terminators", REG_SZ, units({u'C', u':', 0, 0, 0}), "C:"},
      {"lone high surrogate", REG_SZ, units({u'C', 0xD800, u'x', 0}), "C\xEF\xBF\xBDx"},
      {"lone low surrogate at the end", REG_EXPAND_SZ, units({u'C', 0xDC00, 0}), "C\xEF\xBF\xBD"},
      {"surrogate pair", REG_SZ, units({0xD83C, 0xDFAE, 0}), "\xF0\x9F\x8E\xAE"},
      {"empty", REG_SZ, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_raw(c.type, c.bytes);
    EXPECT_EQ(game_install_dir(), std::optional<std::string>(c.expected));
  }

  // A stray last byte is no whole code unit.
  auto odd = units({u'A', u'B', 0});
  // Seven bytes now: three whole units (A, B, 0) and half of a fourth.
  odd.push_back('X');
  set_raw(REG_SZ, odd);
  EXPECT_EQ(game_install_dir(), std::optional<std::string>("AB"));
}

}  // namespace
}  // namespace corvessa
