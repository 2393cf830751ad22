#include <windows.h>

#include <algorithm>

#include "log/console_output.hpp"

namespace corvessa::console_output {
namespace {

// One write at most this long, ending at a line end where there is one, so a
// console never gets a character cut in two by a write boundary.
constexpr std::size_t MAX_WRITE = 64 * 1024;

}  // namespace

void append(std::string& bytes, std::string_view text) {
  for (const char c : text) {
    if (c == '\n') bytes.push_back('\r');
    bytes.push_back(c);
  }
}

std::optional<std::size_t> write_some(const std::optional<std::intptr_t>& output, std::string_view bytes,
                                      std::chrono::milliseconds) {
  // Looked up at each write, so a redirection made after start is followed.
  const HANDLE handle = output ? reinterpret_cast<HANDLE>(*output) : ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return std::nullopt;
  std::size_t chunk = std::min(bytes.size(), MAX_WRITE);
  if (chunk < bytes.size()) {
    const auto end = bytes.substr(0, chunk).rfind('\n');
    if (end != std::string_view::npos) chunk = end + 1;
  }
  // A console write cannot be given a time limit: it waits as long as a pipe
  // stays full or the player's selection holds the window, until interrupt()
  // cancels it.
  DWORD written = 0;
  if (!::WriteFile(handle, bytes.data(), static_cast<DWORD>(chunk), &written, nullptr)) return std::nullopt;
  return static_cast<std::size_t>(written);
}

std::intptr_t this_thread() {
  HANDLE thread = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &thread, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
    return 0;
  }
  return reinterpret_cast<std::intptr_t>(thread);
}

void release(std::intptr_t thread) {
  if (thread != 0) ::CloseHandle(reinterpret_cast<HANDLE>(thread));
}

void interrupt(std::intptr_t thread) {
  if (thread != 0) ::CancelSynchronousIo(reinterpret_cast<HANDLE>(thread));
}

}  // namespace corvessa::console_output
