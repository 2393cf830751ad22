/*
 * Moves whole files through binary streams, turning a failed open, read or write into errno's
 * text.
 */
#include "common/file.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace corvessa {
namespace {

// A stream can fail without setting errno; 0 becomes EIO so the text still names an error.
std::string errno_text(int error) {
  return std::strerror(error != 0 ? error : EIO);
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return fail(errno_text(EISDIR));
  // Cleared so that an earlier call's error is not reported for this one.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(errno_text(errno));
  std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return fail(errno_text(errno));
  return bytes;
}

Status write_file(const std::filesystem::path& path, std::string_view bytes) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return fail(errno_text(errno));
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Pushes buffered bytes out now, so a full disk shows in the next check.
  out.flush();
  if (!out) return fail(errno_text(errno));
  out.close();
  if (!out) return fail(errno_text(errno));
  return {};
}

}  // namespace corvessa
