// The Windows answers behind system.hpp: elevation, known folders, the
// display mode and the game's registry entry.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstring>
#include <vector>

#include "common/text.hpp"
#include "common/win32.hpp"
#include "system/process.hpp"
#include "system/quoting.hpp"
#include "system/system.hpp"
#include "system/system_message.hpp"

namespace corvessa {
namespace {

constexpr wchar_t install_key[] = L"SOFTWARE\\WOW6432Node\\Microsoft\\Microsoft Games\\Tessaryn";
constexpr wchar_t install_value[] = L"SetupPath";

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) ::RegCloseKey(key_);
  }
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool is_string_type(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

// A registry string's data as text: UTF-16 with its terminating NULs cut off.
// The data need not be terminated, nor of even length (a stray last byte is
// no whole code unit and is dropped).
std::string registry_text(const std::vector<unsigned char>& data) {
  std::u16string units(data.size() / 2, u'\0');
  std::memcpy(units.data(), data.data(), units.size() * 2);
  while (!units.empty() && units.back() == u'\0') units.pop_back();
  return utf16_to_utf8(units);
}

std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, nullptr, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && path != nullptr) folder = std::filesystem::path(std::wstring(path, ::lstrlenW(path)));
  // The buffer is ours to free even when the call failed.
  ::CoTaskMemFree(path);
  return folder;
}

}  // namespace

Status relaunch_elevated(std::span<const std::string> arguments) {
  auto self = executable_path();
  if (!self) return self.failure();
  const std::wstring parameters = widen(join_command_line(arguments));

  // The shell may hand the start to extensions that need COM on this thread.
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const HINSTANCE started =
      ::ShellExecuteW(nullptr, L"runas", self->c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) ::CoUninitialize();

  // Values up to 32 are error codes; the refused consent prompt is one.
  if (reinterpret_cast<INT_PTR>(started) <= 32) {
    return fail("admin rights are needed to create the virtual network adapter");
  }
  return {};
}

bool is_user_admin() { return ::IsUserAnAdmin() != FALSE; }

std::optional<std::filesystem::path> documents_dir() { return known_folder(FOLDERID_Documents); }

std::optional<std::filesystem::path> local_app_data_dir() { return known_folder(FOLDERID_LocalAppData); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> current_display_resolution() {
  // The record is zero-filled and sized, so the system fills in exactly the
  // fields of the version we were built against.
  static_assert(sizeof(DEVMODEW) == 220);
  DEVMODEW mode;
  std::memset(&mode, 0, sizeof mode);
  mode.dmSize = sizeof mode;
  if (!::EnumDisplaySettingsW(nullptr, ENUM_CURRENT_SETTINGS, &mode)) return std::nullopt;
  return std::pair<std::uint32_t, std::uint32_t>(mode.dmPelsWidth, mode.dmPelsHeight);
}

std::optional<std::string> game_install_dir() {
  // The key names the 32-bit branch itself, so it is opened as it stands,
  // without a registry-view flag.
  RegistryKey key;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, install_key, 0, KEY_READ, key.out()) != ERROR_SUCCESS) return std::nullopt;

  std::vector<unsigned char> data(512);
  // The value can change between calls; each ERROR_MORE_DATA tells the size
  // it has now. A value that keeps growing is given up on after a few rounds.
  for (int attempt = 0; attempt < 8; ++attempt) {
    DWORD type = REG_NONE;
    DWORD size = static_cast<DWORD>(data.size());
    const LSTATUS status = ::RegQueryValueExW(key.get(), install_value, nullptr, &type, data.data(), &size);
    if (status == ERROR_MORE_DATA) {
      data.resize(size);
      continue;
    }
    if (status != ERROR_SUCCESS || !is_string_type(type)) return std::nullopt;
    data.resize(size);
    return registry_text(data);
  }
  return std::nullopt;
}

std::string system_message(const std::error_code& error) {
  // The C++ runtime asks Windows for its messages in the ANSI code page, so on
  // a French or German system every accented letter would reach the player as
  // U+FFFD. Windows' own codes are fetched as UTF-16 instead.
  if (error.category() == std::system_category()) return win32_error_text(static_cast<unsigned long>(error.value()));
  return error.message();
}

}  // namespace corvessa
