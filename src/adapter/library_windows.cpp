#include <windows.h>

#include <cstring>
#include <string>
#include <system_error>

#include "adapter/wintun_library.hpp"
#include "common/text.hpp"
#include "common/win32.hpp"

namespace corvessa {

void* open_library(const std::filesystem::path& path) {
  // The path names a file. A bare or relative name is taken against the
  // current folder, as the player typed it, and never searched for: the
  // launcher allows only the system folder to the DLL search, so a plain
  // "wintun.dll" would otherwise not be found beside the player at all.
  std::error_code error;
  const std::filesystem::path file = std::filesystem::absolute(path, error);
  return ::LoadLibraryExW((error ? path : file).c_str(), nullptr, 0);
}

namespace {

// "\\?\C:\x" as "C:\x", "\\?\UNC\server\share" as "\\server\share": the
// form every path function takes.
std::wstring without_long_prefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + path.substr(8);
  if (path.starts_with(L"\\\\?\\")) return path.substr(4);
  return path;
}

}  // namespace

Result<std::filesystem::path> held_library_path(const std::filesystem::path& path, std::intptr_t handle) {
  const HANDLE file = reinterpret_cast<HANDLE>(handle);
  std::wstring final_path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(file, final_path.data(), static_cast<DWORD>(final_path.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail("cannot load " + path_to_utf8(path) + ": " + last_error_text());
    if (n < final_path.size()) {
      final_path.resize(n);
      break;
    }
    final_path.resize(n);  // too small: n is the size it needs
  }
  const std::filesystem::path reached = without_long_prefix(std::move(final_path));
  // The final path has every junction and link on the way resolved, and the
  // held file cannot be written, renamed or deleted; a folder on the path
  // that is a reparse point by now all the same is refused rather than
  // loaded through.
  for (auto folder = reached.parent_path(); folder.has_relative_path(); folder = folder.parent_path()) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return fail("cannot load " + path_to_utf8(path) + ": " + last_error_text());
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      return fail("cannot load " + path_to_utf8(path) + ": " + path_to_utf8(folder) + " is a junction or link");
    }
  }
  return reached;
}

void* library_export(void* module, const char* name) {
  const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(module), name);
  void* result = nullptr;
  static_assert(sizeof result == sizeof address);
  std::memcpy(&result, &address, sizeof result);
  return result;
}

void close_library(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

}  // namespace corvessa
