// A loaded Wintun library with its fourteen exports resolved. The library
// stays loaded while any holder keeps the shared pointer; the adapter and the
// session each hold one, so it is unloaded only after both are released.
#pragma once

#include <filesystem>
#include <memory>

#include "adapter/wintun_api.hpp"
#include "common/result.hpp"

namespace corvessa {

class WintunLibrary {
 public:
  // Loads the file at `path` as given (no flags, no search of our own) and
  // resolves every export by name. Fails with "LoadLibraryExW failed" when
  // the file cannot be loaded and "GetProcAddress failed" when any export is
  // missing, on both platforms, since those are the texts the player sees.
  static Result<std::shared_ptr<const WintunLibrary>> load(const std::filesystem::path& path);

  ~WintunLibrary();
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;

  const WintunFunctions& functions() const { return functions_; }

 private:
  WintunLibrary(void* module, const WintunFunctions& functions) : module_(module), functions_(functions) {}
  void* module_;
  WintunFunctions functions_;
};

// The platform's loader: dlopen on Linux, LoadLibraryExW on Windows. Null
// means failure.
void* open_library(const std::filesystem::path& path);
void* library_export(void* module, const char* name);
void close_library(void* module);

}  // namespace corvessa
