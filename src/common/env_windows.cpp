#include <windows.h>

#include <string>

#include "common/env.hpp"
#include "common/win32.hpp"

namespace corvessa {

std::optional<std::wstring> env_get_wide(const std::wstring& name) {
  std::wstring value(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();  // set but empty
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n includes the terminator when the buffer was too small
  }
}

std::optional<std::string> env_get(const std::string& name) {
  auto read = env_get_wide(widen(name));
  if (!read) return std::nullopt;
  const std::wstring& value = *read;
  // Unpaired surrogates make the value "not valid Unicode".
  for (std::size_t i = 0; i < value.size(); ++i) {
    const wchar_t u = value[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < value.size() && value[i + 1] >= 0xDC00 && value[i + 1] <= 0xDFFF) {
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      return std::nullopt;
    }
  }
  return narrow(value);
}

}  // namespace corvessa
