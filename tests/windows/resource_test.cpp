// The version block and the manifest of the launcher, read back through the
// Windows API as Explorer and the program loader read them. By default the
// exe of this build; with CORVESSA_RESOURCE_EXE set (a Windows path, or a
// path of the Linux side), that one: tests/windows/check_package.sh points
// it at the signed exe of a players' zip.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/env.hpp"
#include "common/win32.hpp"
#include "windows/support.hpp"

#if !defined(CORVESSA_LAUNCHER_UNIX_PATH) || !defined(CORVESSA_PROJECT_VERSION)
#error "the build names the launcher and the project's version"
#endif

namespace corvessa {
namespace {

std::filesystem::path checked_exe() {
  const auto given = env_get("CORVESSA_RESOURCE_EXE");
  if (!given || given->empty()) return testing::from_unix_path(CORVESSA_LAUNCHER_UNIX_PATH);
  if (given->front() == '/') return testing::from_unix_path(*given);
  return std::filesystem::path(widen(*given));
}

// The four numbers of a Windows version from the project's "a.b.c".
std::vector<std::uint16_t> project_numbers() {
  std::vector<std::uint16_t> numbers;
  std::istringstream parts(CORVESSA_PROJECT_VERSION);
  for (std::string part; std::getline(parts, part, '.');) numbers.push_back(static_cast<std::uint16_t>(std::stoul(part)));
  numbers.resize(4, 0);
  return numbers;
}

class VersionBlock : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = checked_exe();
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe_.c_str(), &ignored);
    ASSERT_NE(size, 0u) << narrow(exe_.wstring()) << " has no version block: " << last_error_text();
    block_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoW(exe_.c_str(), 0, size, block_.data())) << last_error_text();
  }

  std::optional<std::string> text(const std::wstring& name) {
    wchar_t* value = nullptr;
    UINT length = 0;
    const std::wstring query = L"\\StringFileInfo\\040904B0\\" + name;
    if (!::VerQueryValueW(block_.data(), query.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr) {
      return std::nullopt;
    }
    return narrow(std::wstring(value));
  }

  std::filesystem::path exe_;
  std::vector<unsigned char> block_;
};

TEST_F(VersionBlock, NamesTheProductAndItsVersion) {
  const std::string version = CORVESSA_PROJECT_VERSION;
  EXPECT_EQ(text(L"ProductName"), "Corvessa");
  EXPECT_EQ(text(L"OriginalFilename"), "corvessa-launcher.exe");
  for (const wchar_t* name : {L"ProductVersion", L"FileVersion"}) {
    const auto value = text(name);
    ASSERT_TRUE(value.has_value()) << narrow(name);
    EXPECT_TRUE(value->starts_with(version)) << narrow(name) << ": " << *value;
  }
  // What the elevation prompt shows as the program's name: a plain sentence.
  const auto description = text(L"FileDescription");
  ASSERT_TRUE(description.has_value());
  EXPECT_TRUE(description->starts_with("Corvessa ") && description->ends_with(".")) << *description;

  // The numbers Explorer compares, and the language of the strings.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(block_.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const auto numbers = project_numbers();
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(numbers[0] << 16 | numbers[1]));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(numbers[2] << 16 | numbers[3]));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  WORD* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(block_.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);
}

BOOL CALLBACK count_name(HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) {
  ++*reinterpret_cast<int*>(count);
  return TRUE;
}

// The manifest the loader reads when Windows starts the program: one, with
// the launcher's own execution level, Windows 10/11 and long paths.
TEST(Manifest, AsksForNoElevationAndKnowsWindows10AndLongPaths) {
  const auto exe = checked_exe();
  const HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << last_error_text();
  int manifests = 0;
  ::EnumResourceNamesW(module, MAKEINTRESOURCEW(24), count_name, reinterpret_cast<LONG_PTR>(&manifests));
  std::string manifest;
  if (const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24)); found != nullptr) {
    const HGLOBAL loaded = ::LoadResource(module, found);
    const auto* bytes = static_cast<const char*>(::LockResource(loaded));
    if (bytes != nullptr) manifest.assign(bytes, ::SizeofResource(module, found));
  }
  ::FreeLibrary(module);

  EXPECT_EQ(manifests, 1);
  ASSERT_FALSE(manifest.empty()) << "no manifest with the id Windows starts programs with";
  for (const std::string part : {
           "<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>",
           "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>",
           "<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
       }) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part << "\nnot in\n" << manifest;
  }
  EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
}

}  // namespace
}  // namespace corvessa
