#include "common/win32.hpp"

#include <windows.h>

#include "common/text.hpp"

namespace corvessa {

std::wstring widen(std::string_view utf8) {
  const std::u16string units = utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view wide) {
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide.data()), wide.size()));
}

std::string win32_error_text(unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = std::string(trim_unicode(narrow(std::wstring_view(buffer, n))));
  if (buffer != nullptr) ::LocalFree(buffer);
  // The message is embedded in our own sentences ("cannot read {}: {}"), so
  // its closing full stop goes, as the C++ runtime drops it from its copy of
  // the same text.
  if (text.ends_with('.')) text.pop_back();
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

std::string last_error_text() { return win32_error_text(::GetLastError()); }

UniqueHandle::operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

void UniqueHandle::reset(void* handle) {
  if (*this) ::CloseHandle(handle_);
  handle_ = handle;
}

}  // namespace corvessa
