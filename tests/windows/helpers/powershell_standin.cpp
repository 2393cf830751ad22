// Stands in for powershell.exe in the runner's tests. It insists on the
// runner's exact arguments, decodes the -EncodedCommand text (base64 of
// UTF-16LE), and runs the "script" as lines of a tiny language:
//
//   out <text>     writes the text (UTF-8) to standard output; \r, \n, \t
//                  and \\ in it stand for CR, LF, tab and a backslash
//   err <text>     the same for standard error
//   raw <hex>      writes these bytes to standard output
//   env <name>     writes the value of that environment variable (UTF-8) to
//                  standard output, or "<unset>"
//   flood <n>      writes n bytes to each stream, interleaved in 64 KiB chunks
//   echo-script    writes the whole decoded script (UTF-8) to standard output
//                  and exits with 0, so the lines after it may hold anything
//   exit <code>    exits with that code
//
// Anything unexpected ends it with code 99 and the reason on standard error,
// which fails the test with a readable message.
//
// For tests of the launcher's own commands, whose scripts are real PowerShell,
// it records instead: with CORVESSA_POWERSHELL_RECORD set, it appends the
// decoded script (UTF-8) to that file, followed by one NUL so that several
// runs can be told apart, then writes CORVESSA_POWERSHELL_OUT to standard
// output and CORVESSA_POWERSHELL_ERR to standard error and exits with
// CORVESSA_POWERSHELL_EXIT (0 when unset).
#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

void write_all(DWORD which, const std::string& bytes) {
  const HANDLE h = ::GetStdHandle(which);
  std::size_t done = 0;
  while (done < bytes.size()) {
    DWORD n = 0;
    if (!::WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &n, nullptr)) std::exit(98);
    done += n;
  }
}

[[noreturn]] void refuse(const std::string& why) {
  write_all(STD_ERROR_HANDLE, "powershell stand-in: " + why);
  std::exit(99);
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string base64_decode(const std::wstring& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) refuse("base64 length is not a multiple of 4");
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (const wchar_t c : text) {
    if (c == L'=') {
      ++padding;
      continue;
    }
    if (padding != 0) refuse("base64 data after padding");
    const auto value = alphabet.find(static_cast<char>(c));
    if (c > 127 || value == std::string::npos) refuse("not base64");
    buffer = (buffer << 6) | static_cast<unsigned>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  if (padding > 2) refuse("too much base64 padding");
  return out;
}

std::optional<std::wstring> variable(const wchar_t* name) {
  std::wstring value(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 || n >= value.size()) return std::nullopt;
  value.resize(n);
  return value;
}

void record(const std::wstring& file, const std::string& script) {
  const HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) refuse("cannot open the record file");
  const std::string entry = script + std::string(1, '\0');
  DWORD n = 0;
  const bool written = ::WriteFile(h, entry.data(), static_cast<DWORD>(entry.size()), &n, nullptr) && n == entry.size();
  ::CloseHandle(h);
  if (!written) refuse("cannot write the record file");
}

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    switch (text[++i]) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case '\\': out.push_back('\\'); break;
      default: refuse("unknown escape in: " + text);
    }
  }
  return out;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  const wchar_t* expected[] = {L"-NoProfile", L"-NonInteractive", L"-ExecutionPolicy", L"Bypass", L"-EncodedCommand"};
  if (argv == nullptr || argc != 7) refuse("expected six arguments, got " + std::to_string(argc - 1));
  for (int i = 0; i < 5; ++i) {
    if (std::wstring(argv[i + 1]) != expected[i]) refuse("argument " + std::to_string(i + 1) + " is " + utf8(argv[i + 1]));
  }

  const std::string bytes = base64_decode(argv[6]);
  if (bytes.size() % 2 != 0) refuse("the script is not whole UTF-16 code units");
  std::wstring script;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    script.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  const std::string text = utf8(script);

  if (const auto file = variable(L"CORVESSA_POWERSHELL_RECORD")) {
    record(*file, text);
    write_all(STD_OUTPUT_HANDLE, utf8(variable(L"CORVESSA_POWERSHELL_OUT").value_or(L"")));
    write_all(STD_ERROR_HANDLE, utf8(variable(L"CORVESSA_POWERSHELL_ERR").value_or(L"")));
    return std::stoi(variable(L"CORVESSA_POWERSHELL_EXIT").value_or(L"0"));
  }

  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const auto blank = line.find(' ');
    const std::string word = line.substr(0, blank);
    const std::string rest = blank == std::string::npos ? "" : line.substr(blank + 1);
    if (word == "out") {
      write_all(STD_OUTPUT_HANDLE, unescape(rest));
    } else if (word == "err") {
      write_all(STD_ERROR_HANDLE, unescape(rest));
    } else if (word == "env") {
      const std::wstring name(rest.begin(), rest.end());
      const auto value = variable(name.c_str());
      write_all(STD_OUTPUT_HANDLE, value ? utf8(*value) : std::string("<unset>"));
    } else if (word == "raw") {
      write_all(STD_OUTPUT_HANDLE, unhex(rest));
    } else if (word == "flood") {
      unsigned long long left = std::stoull(rest);
      const std::string out_chunk(65536, 'o');
      const std::string err_chunk(65536, 'e');
      while (left > 0) {
        const auto n = left < out_chunk.size() ? left : out_chunk.size();
        write_all(STD_OUTPUT_HANDLE, out_chunk.substr(0, n));
        write_all(STD_ERROR_HANDLE, err_chunk.substr(0, n));
        left -= n;
      }
    } else if (word == "echo-script") {
      write_all(STD_OUTPUT_HANDLE, text);
      return 0;
    } else if (word == "exit") {
      return std::stoi(rest);
    } else if (!line.empty()) {
      refuse("unknown script line: " + line);
    }
  }
  return 0;
}
