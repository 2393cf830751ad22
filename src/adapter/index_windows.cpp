#include <winsock2.h>
#include <windows.h>
#include <ifdef.h>

#include <cstring>

#include "adapter/platform.hpp"
#include "common/win32.hpp"

namespace corvessa {
namespace {

// IP Helper is no KnownDLL: importing it would let Windows take an
// iphlpapi.dll from the launcher's own folder, which an elevated launcher
// must never do. It is loaded from the system folder only, for each lookup.
using LuidToIndex = DWORD(WINAPI*)(const NET_LUID* luid, NET_IFINDEX* index);

class SystemLibrary {
 public:
  explicit SystemLibrary(const wchar_t* name) : module_(::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}
  SystemLibrary(const SystemLibrary&) = delete;
  SystemLibrary& operator=(const SystemLibrary&) = delete;
  ~SystemLibrary() {
    if (module_ != nullptr) ::FreeLibrary(module_);
  }
  explicit operator bool() const { return module_ != nullptr; }

  // The export as a typed function pointer, or null (GetLastError says why).
  template <class Function>
  Function get(const char* name) const {
    const FARPROC address = ::GetProcAddress(module_, name);
    Function function = nullptr;
    static_assert(sizeof function == sizeof address);
    std::memcpy(&function, &address, sizeof function);
    return function;
  }

 private:
  HMODULE module_;
};

}  // namespace

Result<std::uint32_t> interface_index(std::uint64_t adapter_luid) {
  const SystemLibrary ip_helper(L"iphlpapi.dll");
  if (!ip_helper) return fail(last_error_text());
  const auto luid_to_index = ip_helper.get<LuidToIndex>("ConvertInterfaceLuidToIndex");
  if (luid_to_index == nullptr) return fail(last_error_text());

  NET_LUID luid{};
  luid.Value = adapter_luid;
  NET_IFINDEX index = 0;
  if (const DWORD status = luid_to_index(&luid, &index); status != NO_ERROR) {
    return fail(win32_error_text(status));
  }
  return static_cast<std::uint32_t>(index);
}

}  // namespace corvessa
