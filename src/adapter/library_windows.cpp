#include <windows.h>

#include <cstring>
#include <system_error>

#include "adapter/wintun_library.hpp"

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

void* library_export(void* module, const char* name) {
  const FARPROC address = ::GetProcAddress(static_cast<HMODULE>(module), name);
  void* result = nullptr;
  static_assert(sizeof result == sizeof address);
  std::memcpy(&result, &address, sizeof result);
  return result;
}

void close_library(void* module) { ::FreeLibrary(static_cast<HMODULE>(module)); }

}  // namespace corvessa
