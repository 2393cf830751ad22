#include <windows.h>

#include "adapter/fake_library.hpp"

namespace corvessa::testing {

// GetModuleHandleW takes no reference.
bool library_loaded(const std::filesystem::path& path) { return ::GetModuleHandleW(path.c_str()) != nullptr; }

}  // namespace corvessa::testing
