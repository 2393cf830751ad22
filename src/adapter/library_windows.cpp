#include <windows.h>

#include <cstring>

#include "adapter/wintun_library.hpp"

namespace corvessa {

void* open_library(const std::filesystem::path& path) {
  return ::LoadLibraryExW(path.c_str(), nullptr, 0);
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
