// A child program for the process tests. It reports what it was given the
// way any Windows program sees it (CommandLineToArgvW) and behaves as asked:
//
//   probe echo <args...>        each following argument as hex UTF-8, one a line
//   probe stdin                 "read N bytes" after reading standard input to its end
//   probe exit <code>           exits with that code (decimal, may exceed 2^31)
//   probe streams <out> <err>   writes that many bytes to each stream, interleaved
//   probe inherited <handle>    "yes" if that handle value is open in this process
//
// Output goes through WriteFile, so no C runtime translates line ends.
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void write_all(HANDLE out, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(out, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) std::exit(90);
    done += n;
  }
}

std::string utf8(const wchar_t* text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) return 91;
  const std::wstring mode = argv[1];
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);

  if (mode == L"echo") {
    std::string text;
    for (int i = 2; i < argc; ++i) text += hex(utf8(argv[i])) + "\n";
    write_all(out, text);
    return 0;
  }
  if (mode == L"stdin") {
    const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    unsigned long long total = 0;
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(in, buffer, sizeof buffer, &n, nullptr) && n > 0) total += n;
    write_all(out, "read " + std::to_string(total) + " bytes");
    return 0;
  }
  if (mode == L"exit" && argc == 3) return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  if (mode == L"streams" && argc == 4) {
    // Interleaved chunks larger than a pipe's buffer: a parent that reads one
    // stream to its end before the other blocks us on the first chunk.
    unsigned long long left_out = std::wcstoull(argv[2], nullptr, 10);
    unsigned long long left_err = std::wcstoull(argv[3], nullptr, 10);
    const std::string out_chunk(65536, 'o');
    const std::string err_chunk(65536, 'e');
    while (left_out > 0 || left_err > 0) {
      const auto n_out = left_out < out_chunk.size() ? left_out : out_chunk.size();
      write_all(out, out_chunk.substr(0, n_out));
      left_out -= n_out;
      const auto n_err = left_err < err_chunk.size() ? left_err : err_chunk.size();
      write_all(err, err_chunk.substr(0, n_err));
      left_err -= n_err;
    }
    return 0;
  }
  if (mode == L"inherited" && argc == 3) {
    const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(std::wcstoull(argv[2], nullptr, 10)));
    DWORD flags = 0;
    write_all(out, ::GetHandleInformation(handle, &flags) ? "yes" : "no");
    return 0;
  }
  return 92;
}
