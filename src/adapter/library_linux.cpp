// The stand-in for wintun.dll is an ordinary shared object, loaded from the
// --wintun path the way Windows loads the real one.
#include <dlfcn.h>

#include <string>

#include "adapter/wintun_library.hpp"

namespace corvessa {

void* open_library(const std::filesystem::path& path) {
  // RTLD_NOW: a missing symbol of the library's own shows up here, as a load
  // failure, not later in the middle of a session.
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

Result<std::filesystem::path> held_library_path(const std::filesystem::path& /*path*/, std::intptr_t handle) {
  // Opening this path opens the file the descriptor has open, whatever the
  // path it was opened by names now.
  return std::filesystem::path("/proc/self/fd") / std::to_string(handle);
}

void* library_export(void* module, const char* name) { return ::dlsym(module, name); }

void close_library(void* module) { ::dlclose(module); }

}  // namespace corvessa
