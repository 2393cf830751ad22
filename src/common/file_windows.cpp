#include <windows.h>

#include <random>

#include "common/file.hpp"
#include "common/win32.hpp"

namespace corvessa {
namespace {

// A temporary file beside the target, deleted again unless it took the
// target's place.
class TemporaryFile {
 public:
  TemporaryFile() = default;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    handle_.reset();
    if (!path_.empty()) ::DeleteFileW(path_.c_str());
  }

  // CREATE_NEW under a fresh name, so nothing already there is ever opened.
  // Gives the Win32 error code, 0 on success.
  DWORD create(const std::filesystem::path& target) {
    std::random_device seed;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate = target;
      candidate += L".corvessa-" + std::to_wstring(seed());
      UniqueHandle handle(::CreateFileW(candidate.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
      if (handle) {
        handle_ = std::move(handle);
        path_ = std::move(candidate);
        return ERROR_SUCCESS;
      }
      const DWORD error = ::GetLastError();
      if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return error;
    }
    return ERROR_FILE_EXISTS;
  }

  DWORD write(std::string_view bytes) {
    while (!bytes.empty()) {
      const DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!::WriteFile(handle_.get(), bytes.data(), chunk, &written, nullptr)) return ::GetLastError();
      bytes.remove_prefix(written);
    }
    return ERROR_SUCCESS;
  }

  DWORD flush_and_close() {
    if (!::FlushFileBuffers(handle_.get())) return ::GetLastError();
    // The result of closing counts: some file systems report a failed
    // write only there.
    return ::CloseHandle(handle_.release()) ? ERROR_SUCCESS : ::GetLastError();
  }

  const std::filesystem::path& path() const { return path_; }
  // It has become the target: nothing left to delete.
  void release() { path_.clear(); }

 private:
  UniqueHandle handle_;
  std::filesystem::path path_;
};

Status write_into_place(const std::filesystem::path& target, std::string_view bytes, bool replace) {
  TemporaryFile temporary;
  if (const DWORD error = temporary.create(target); error != ERROR_SUCCESS) return fail(win32_error_text(error));
  if (const DWORD error = temporary.write(bytes); error != ERROR_SUCCESS) return fail(win32_error_text(error));
  if (const DWORD error = temporary.flush_and_close(); error != ERROR_SUCCESS) return fail(win32_error_text(error));
  // A rename within one folder either happens whole or not at all; the
  // write-through flag returns only once it is on the disk. Without the
  // replace flag an existing file stops it, which is what a backup needs.
  // ReplaceFileW would keep more of the old file's metadata, but one of its
  // failures leaves the old file deleted and the new one under the
  // temporary name, which is the very loss this is here to prevent.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!::MoveFileExW(temporary.path().c_str(), target.c_str(), flags)) return fail(last_error_text());
  temporary.release();
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  // The game may have the file open; reading must not stop it writing.
  UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return fail(last_error_text());
  std::string bytes;
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) return fail(last_error_text());
    if (got == 0) break;
    bytes.append(buffer, got);
  }
  return bytes;
}

Status replace_file(const std::filesystem::path& path, std::string_view bytes) {
  // Windows refuses to rename over a read-only file and Wine does not; the
  // player's read-only mark holds on both, with Windows' own text.
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    return fail(win32_error_text(ERROR_ACCESS_DENIED));
  }
  return write_into_place(path, bytes, true);
}

Status copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto bytes = read_file(from);
  if (!bytes) return bytes.failure();
  return write_into_place(to, *bytes, false);
}

}  // namespace corvessa
