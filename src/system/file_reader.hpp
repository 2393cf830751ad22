// Reading a file front to back, the one part of hashing that needs the
// operating system. Internal to the system module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <system_error>

namespace corvessa {

// An open file, closed on destruction. Errors are the system's own codes, so
// error_text shows the player the system's wording.
class FileReader {
 public:
  // Opens an existing file for reading. On failure `error` is set and the
  // reader is closed.
  static FileReader open(const std::filesystem::path& path, std::error_code& error);

  FileReader(FileReader&& other) noexcept : handle_(other.handle_) { other.handle_ = closed; }
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads up to buffer.size() bytes; 0 at the end of the file. On failure
  // `error` is set and 0 is returned.
  std::size_t read(std::span<unsigned char> buffer, std::error_code& error);

  // The descriptor (Linux) or handle (Windows), valid while the reader is.
  std::intptr_t native() const { return handle_; }

 private:
  static constexpr std::intptr_t closed = -1;
  explicit FileReader(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;
};

}  // namespace corvessa
