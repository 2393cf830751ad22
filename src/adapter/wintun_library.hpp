// A loaded Wintun library with its fourteen exports resolved. The library
// stays loaded while any holder keeps the shared pointer; the adapter and the
// session each hold one, so it is unloaded only after both are released.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "adapter/wintun_api.hpp"
#include "common/result.hpp"

namespace corvessa {

class WintunLibrary {
 public:
  // Loads the file at `path` as given (no flags, no search of our own) and
  // resolves every export by name. Fails with "LoadLibraryExW failed" when
  // the file cannot be loaded and "GetProcAddress failed" when any export is
  // missing, on both platforms, since those are the texts the player sees.
  //
  // With `expected_sha256` (a release's own wintun.dll, lowercase hex), the
  // file is first opened and hashed, and held so that nobody can change it;
  // what is loaded is that held file (held_library_path), never whatever
  // the path names a moment later. Fails with "cannot read {path}: {reason}"
  // or "{path} is not the wintun.dll this launcher was released with"
  // before anything is loaded. The hold lasts as long as the library.
  static Result<std::shared_ptr<const WintunLibrary>> load(const std::filesystem::path& path,
                                                           std::string_view expected_sha256 = {});

  // load's digest check alone, with the same failures, loading nothing:
  // lets a caller refuse another DLL before it does anything others see.
  // Succeeds at once without `expected_sha256`.
  static Status check(const std::filesystem::path& path, std::string_view expected_sha256);

  ~WintunLibrary();
  WintunLibrary(const WintunLibrary&) = delete;
  WintunLibrary& operator=(const WintunLibrary&) = delete;

  const WintunFunctions& functions() const { return functions_; }

 private:
  WintunLibrary(void* module, const WintunFunctions& functions, std::shared_ptr<const void> hold)
      : module_(module), functions_(functions), hold_(std::move(hold)) {}
  void* module_;
  WintunFunctions functions_;
  std::shared_ptr<const void> hold_;
};

// The path to load that reaches the file held open as `handle` (a
// descriptor on Linux, a handle on Windows) and nothing else: Linux names
// the open descriptor itself (/proc/self/fd/N); Windows has no load from a
// handle, so it gives the file's final path as the handle knows it, with
// junctions and links resolved, and fails with "cannot load {path}: {folder}
// is a junction or link" when a folder on that path is one all the same.
// Fails with the system's text when the handle cannot say its path.
Result<std::filesystem::path> held_library_path(const std::filesystem::path& path, std::intptr_t handle);

// The platform's loader: dlopen on Linux, LoadLibraryExW on Windows. Null
// means failure.
void* open_library(const std::filesystem::path& path);
void* library_export(void* module, const char* name);
void close_library(void* module);

}  // namespace corvessa
