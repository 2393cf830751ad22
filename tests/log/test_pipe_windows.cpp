/*
 * Backs the test pipe with Windows handles, and redirects standard output by swapping the
 * process's standard handle.
 */
#include <windows.h>

#include "log/test_pipe.hpp"

namespace corvessa::testing {
namespace {

HANDLE handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

TestPipe::TestPipe(std::size_t capacity) {
  HANDLE r = nullptr;
  HANDLE w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, static_cast<DWORD>(capacity))) return;
  read_ = reinterpret_cast<std::intptr_t>(r);
  write_ = reinterpret_cast<std::intptr_t>(w);
}

void TestPipe::close_write() {
  if (write_ != -1) ::CloseHandle(handle(write_));
  write_ = -1;
}

void TestPipe::close_read() {
  if (read_ != -1) ::CloseHandle(handle(read_));
  read_ = -1;
}

bool TestPipe::read_some(std::string& into) {
  char buffer[4096];
  DWORD n = 0;
  // ReadFile fails once the last writing handle is closed and the pipe is empty, so a failure
  // counts as the end of the text.
  if (!::ReadFile(handle(read_), buffer, sizeof buffer, &n, nullptr) || n == 0) return false;
  into.append(buffer, n);
  return true;
}

StandardOutputTo::StandardOutputTo(std::intptr_t output) {
  saved_ = reinterpret_cast<std::intptr_t>(::GetStdHandle(STD_OUTPUT_HANDLE));
  ::SetStdHandle(STD_OUTPUT_HANDLE, handle(output));
}

void StandardOutputTo::restore() {
  // -1 means already restored, so the destructor does nothing after an explicit restore().
  if (saved_ == -1) return;
  ::SetStdHandle(STD_OUTPUT_HANDLE, handle(saved_));
  saved_ = -1;
}

std::string console_bytes(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Each line feed gains a carriage return, so "a\n" becomes "a\r\n"; text that already has CR
    // LF would get a second CR.
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace corvessa::testing
