// Helpers the Win32 layer tests share: environment variables set for one
// scope, hex views of bytes, the folder the tests run from, and a loopback
// port nobody listens on.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.hpp"
#include "common/win32.hpp"
#include "support/eventually.hpp"
#include "system/process.hpp"
#include "system/quoting.hpp"

namespace corvessa::testing {

// Sets variables of the test's own process for one scope (children inherit
// them) and puts the old values back afterwards.
class ScopedVariable {
 public:
  ScopedVariable(std::wstring name, const std::optional<std::wstring>& value) : name_(std::move(name)) {
    std::wstring old(32768, L'\0');
    const DWORD n = ::GetEnvironmentVariableW(name_.c_str(), old.data(), static_cast<DWORD>(old.size()));
    if (n != 0 && n < old.size()) old_ = old.substr(0, n);
    ::SetEnvironmentVariableW(name_.c_str(), value ? value->c_str() : nullptr);
  }
  ~ScopedVariable() { ::SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  std::wstring name_;
  std::optional<std::wstring> old_;
};

inline std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Everything a file or pipe gives until its end or an error.
inline std::string read_to_end(HANDLE handle) {
  std::string text;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(handle, buffer, sizeof buffer, &n, nullptr) && n > 0) text.append(buffer, n);
  return text;
}

// The folder of the running test program, where CMake puts the helper
// programs (probe.exe, the powershell.exe stand-in) as well.
inline std::filesystem::path test_folder() {
  auto self = executable_path();
  return self ? self->parent_path() : std::filesystem::path();
}

// The system folder, where Windows keeps the tools the launcher runs.
inline std::filesystem::path system_folder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = ::GetSystemDirectoryW(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::filesystem::path(std::wstring(buffer, n)) : std::filesystem::path();
}

// Where Windows keeps powershell.exe, the only place the launcher runs it
// from.
inline std::filesystem::path system_powershell() {
  return system_folder() / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

// Puts the tests' PowerShell stand-in (built beside the test programs) where
// Windows keeps the real one, in the build's own Wine prefix
// (cmake/wine-run.sh), replacing Wine's. Copied only when it differs, so a
// copy another test is running is never written to. Tests that run
// PowerShell call it first; it gives why the stand-in could not be put
// there, or an empty text.
inline std::string install_powershell_standin() {
  const auto source = test_folder() / "powershell.exe";
  const auto target = system_powershell();
  const auto bytes = [](const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string wanted = bytes(source);
  if (wanted.empty()) return "cannot read " + narrow(source.wstring());
  if (bytes(target) == wanted) return "";
  std::error_code error;
  std::filesystem::create_directories(target.parent_path(), error);
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, error);
  return error ? "cannot write " + narrow(target.wstring()) + ": " + error.message() : "";
}

// True in the runs CTest makes under Wine's French locale (LANG=fr_FR.UTF-8
// with CORVESSA_TEST_LANGUAGE=fr): tests of accented system messages expect
// French text there and skip elsewhere, so a locale that did not take fails.
inline bool french_run() { return env_get("CORVESSA_TEST_LANGUAGE") == "fr"; }

// A path of the Linux build as Wine shows it: the whole Unix tree is drive Z:.
inline std::filesystem::path from_unix_path(std::string_view unix_path) {
  std::wstring wide = L"Z:" + widen(unix_path);
  for (auto& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return std::filesystem::path(wide);
}

// Wine's own call for the Unix path of a Windows path; nothing outside Wine.
inline std::optional<std::string> wine_unix_path(const std::filesystem::path& path) {
  using Call = char*(__cdecl*)(const wchar_t*);
  const auto call = reinterpret_cast<Call>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (call == nullptr) return std::nullopt;
  char* unix_path = call(path.c_str());
  if (unix_path == nullptr) return std::nullopt;
  std::string text(unix_path);
  ::HeapFree(::GetProcessHeap(), 0, unix_path);
  return text;
}

// Starts a Unix program (Wine starts those too). Wine tells neither when
// it ends nor how: callers wait for what it does.
inline bool run_unix(const std::string& program, const std::vector<std::string>& arguments) {
  std::vector<std::string> all = {program};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::wstring line = widen(join_command_line(all));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(from_unix_path(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    return false;
  }
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return true;
}

// Makes `link` a junction to the folder `target`: a real one where the
// system makes them (FSCTL_SET_REPARSE_POINT with a mount point). Wine 8
// makes none (that call answers "not supported", and CreateSymbolicLinkW
// says yes and makes nothing); there it is a Unix symbolic link, which Wine
// follows as Windows follows a junction. Gives why it could not, or "".
inline std::string plant_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return "cannot create " + narrow(link.native());
  {
    const std::wstring substitute = L"\\??\\" + target.native();
    const std::wstring print = target.native();
    struct {
      DWORD tag;
      WORD length;
      WORD reserved;
      WORD substitute_offset, substitute_length, print_offset, print_length;
      wchar_t names[1024];
    } data{};
    data.tag = IO_REPARSE_TAG_MOUNT_POINT;
    data.substitute_length = static_cast<WORD>(substitute.size() * 2);
    data.print_offset = static_cast<WORD>(data.substitute_length + 2);
    data.print_length = static_cast<WORD>(print.size() * 2);
    std::copy(substitute.begin(), substitute.end(), data.names);
    std::copy(print.begin(), print.end(), data.names + substitute.size() + 1);
    data.length = static_cast<WORD>(8 + data.print_offset + data.print_length + 2);
    const HANDLE folder = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD returned = 0;
    const bool made = folder != INVALID_HANDLE_VALUE &&
                      ::DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, &data, 8 + data.length, nullptr, 0,
                                        &returned, nullptr);
    if (folder != INVALID_HANDLE_VALUE) ::CloseHandle(folder);
    if (made) return "";
  }
  ::RemoveDirectoryW(link.c_str());
  const auto unix_link = wine_unix_path(link);
  const auto unix_target = wine_unix_path(target);
  if (!unix_link || !unix_target) return "this system makes no junction";
  run_unix("/bin/ln", {"-s", *unix_target, *unix_link});
  const bool made = eventually([&link] {
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  });
  return made ? "" : "Wine made no link at " + narrow(link.native());
}

// Removes a link plant_folder_link made, never what it leads to; anything
// else at `link` stays. (Wine's
// RemoveDirectoryW follows its Unix link and removes the empty folder it
// leads to instead.)
inline void remove_folder_link(const std::filesystem::path& link) {
  const DWORD attributes = ::GetFileAttributesW(link.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return;
  if (const auto unix_link = wine_unix_path(link)) {
    run_unix("/bin/rm", {"-f", *unix_link});
    (void)eventually([&link] { return ::GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES; });
    return;
  }
  ::RemoveDirectoryW(link.c_str());
}

// A loopback port nothing listens on: bound once to learn a free number,
// then closed again. 0 when no socket could be had.
inline std::uint16_t closed_port() {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 0;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::closesocket(s);
  ::WSACleanup();
  return port;
}

}  // namespace corvessa::testing
