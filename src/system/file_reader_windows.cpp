#include <windows.h>

#include "system/file_reader.hpp"

namespace corvessa {

FileReader FileReader::open(const std::filesystem::path& path, std::error_code& error) {
  // Others may go on reading the file (the game may even be running from
  // it); nobody may write it while we take its digest.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
    return FileReader(closed);
  }
  error.clear();
  return FileReader(reinterpret_cast<std::intptr_t>(h));
}

FileReader::~FileReader() {
  if (handle_ != closed) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::size_t FileReader::read(std::span<unsigned char> buffer, std::error_code& error) {
  if (handle_ == closed) {
    error.assign(ERROR_INVALID_HANDLE, std::system_category());
    return 0;
  }
  const DWORD chunk = buffer.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buffer.size());
  DWORD got = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), buffer.data(), chunk, &got, nullptr)) {
    error.assign(static_cast<int>(::GetLastError()), std::system_category());
    return 0;
  }
  error.clear();
  return got;
}

}  // namespace corvessa
