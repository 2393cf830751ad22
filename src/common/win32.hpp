// Windows-only helpers at the edge between our UTF-8 text and the wide Win32 API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvessa {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// An environment variable as Windows keeps it, in UTF-16 and unchecked;
// nothing when it is not set. env_get is the UTF-8 form for everything else.
std::optional<std::wstring> env_get_wide(const std::wstring& name);

// The system's message for a Win32 error code, as one trimmed UTF-8 line
// without its closing full stop.
std::string win32_error_text(unsigned long code);

// The message for the calling thread's last Win32 error (GetLastError).
std::string last_error_text();

// Owns one kernel handle and closes it once. Both null and
// INVALID_HANDLE_VALUE mean "no handle", since Win32 uses either as the
// failure value depending on the call.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(void* handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  void* get() const { return handle_; }
  explicit operator bool() const;
  void reset(void* handle = nullptr);
  // Gives the handle up without closing it; the caller closes it now.
  void* release() { return std::exchange(handle_, nullptr); }

 private:
  void* handle_ = nullptr;
};

}  // namespace corvessa
