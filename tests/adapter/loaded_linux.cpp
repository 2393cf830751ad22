#include <dlfcn.h>

#include "adapter/fake_library.hpp"

namespace corvessa::testing {

bool library_loaded(const std::filesystem::path& path) {
  // RTLD_NOLOAD finds an already loaded object without loading it, but
  // still counts a reference, which is given back at once.
  void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr) return false;
  ::dlclose(module);
  return true;
}

}  // namespace corvessa::testing
