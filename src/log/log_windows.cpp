#include <windows.h>

#include "log/log_file.hpp"
#include "common/win32.hpp"

namespace corvessa {

Result<std::shared_ptr<Log::File>> Log::File::open(const std::filesystem::path& path) {
  // Share read, write and delete so the player can open, copy or remove the
  // log while the launcher is still running.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(win32_error_text(::GetLastError()));
  return std::shared_ptr<File>(new File(reinterpret_cast<std::intptr_t>(h)));
}

Log::File::~File() { ::CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void Log::File::write(std::string_view bytes) {
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  while (!bytes.empty()) {
    DWORD written = 0;
    const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return;
    bytes.remove_prefix(written);
  }
}

}  // namespace corvessa
