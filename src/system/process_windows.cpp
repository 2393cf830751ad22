#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/win32.hpp"
#include "system/process.hpp"
#include "system/quoting.hpp"

namespace corvessa {
namespace {

// Reads the pipe to its end. The writer closing its end (the child exiting)
// shows up as ERROR_BROKEN_PIPE, which is the normal end, not a failure.
DWORD drain(HANDLE pipe, std::string& sink) {
  char buffer[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
      const DWORD error = ::GetLastError();
      return error == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : error;
    }
    if (got == 0) return ERROR_SUCCESS;
    sink.append(buffer, got);
  }
}

// The list of handles a child may inherit. Without it the child would get
// every inheritable handle of the launcher, sockets included, and a pipe of a
// tool started by another thread would stay open as long as our child runs.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {}
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (ready_) ::DeleteProcThreadAttributeList(list());
  }

  Status prepare() {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 1, 0, &size)) return fail(last_error_text());
    ready_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(last_error_text());
    }
    return {};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()); }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  bool ready_ = false;
};

struct Pipe {
  UniqueHandle read;   // ours, never inherited
  UniqueHandle write;  // the child's, inheritable
};

Result<Pipe> make_pipe() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &inheritable, 0)) return fail(last_error_text());
  Pipe pipe{UniqueHandle(read), UniqueHandle(write)};
  if (!::SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0)) return fail(last_error_text());
  return pipe;
}

Result<UniqueHandle> open_null_input() {
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!null) return fail(last_error_text());
  return null;
}

bool is_plain_file(const std::filesystem::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// A folder the system reports through a "give me your buffer" call.
template <class Call>
std::optional<std::filesystem::path> system_folder(Call call) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const UINT n = call(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n);  // too small: n is the size it needs, terminator included
  }
  return std::nullopt;
}

// A variable's name in an environment entry: up to the first '=' after the
// first character, since the entries that hold each drive's current folder
// ("=C:=C:\Games") start with one.
std::wstring_view entry_name(std::wstring_view entry) {
  const auto equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

bool same_name(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Our environment block with `settings` in place of the variables of those
// names, sorted by name without regard to case as CreateProcess asks, each
// entry ended by a NUL and the block by another.
Result<std::wstring> environment_block(const std::vector<EnvironmentSetting>& settings) {
  wchar_t* const ours = ::GetEnvironmentStringsW();
  if (ours == nullptr) return fail(last_error_text());
  std::vector<std::wstring> entries;
  for (const wchar_t* entry = ours; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    const std::wstring_view text(entry);
    const bool replaced = std::any_of(settings.begin(), settings.end(), [&](const EnvironmentSetting& setting) {
      return same_name(entry_name(text), widen(setting.name));
    });
    if (!replaced) entries.emplace_back(text);
  }
  ::FreeEnvironmentStringsW(ours);
  for (const auto& setting : settings) entries.push_back(widen(setting.name + "=" + setting.value));
  std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
    const auto x = entry_name(a);
    const auto y = entry_name(b);
    return ::CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
           CSTR_LESS_THAN;
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::vector<EnvironmentSetting>& environment) {
  std::wstring child_environment;
  if (!environment.empty()) {
    auto block = environment_block(environment);
    if (!block) return block.failure();
    child_environment = std::move(*block);
  }

  auto input = open_null_input();
  if (!input) return input.failure();
  auto out_pipe = make_pipe();
  if (!out_pipe) return out_pipe.failure();
  auto err_pipe = make_pipe();
  if (!err_pipe) return err_pipe.failure();

  InheritList inherit({input->get(), out_pipe->write.get(), err_pipe->write.get()});
  if (auto prepared = inherit.prepare(); !prepared) return prepared.failure();

  // Both streams are read at the same time: a child that fills one pipe while
  // we wait on the other would otherwise block us both for ever. Standard
  // error gets a thread of its own, started before the child so that a
  // failed thread start never leaves a child behind.
  ProcessOutput output;
  DWORD err_read_error = ERROR_SUCCESS;
  std::thread err_reader;
  try {
    err_reader = std::thread([&] { err_read_error = drain(err_pipe->read.get(), output.err); });
  } catch (const std::system_error& error) {
    return fail(error.what());
  }

  // The program path goes first so the child sees the usual argv[0]; it is
  // also given as the application name, so Windows never searches for it.
  std::wstring command_line = widen(quote_argument(narrow(program.wstring())));
  if (!arguments.empty()) command_line += L" " + widen(join_command_line(arguments));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input->get();
  startup.StartupInfo.hStdOutput = out_pipe->write.get();
  startup.StartupInfo.hStdError = err_pipe->write.get();
  startup.lpAttributeList = inherit.list();

  // EXTENDED_STARTUPINFO_PRESENT only says that the inherit list is there:
  // the child still shares our console, gets no window and no new group.
  PROCESS_INFORMATION info{};
  const DWORD flags = EXTENDED_STARTUPINFO_PRESENT | (environment.empty() ? 0 : CREATE_UNICODE_ENVIRONMENT);
  void* const block = environment.empty() ? nullptr : child_environment.data();
  const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags, block,
                                        nullptr, &startup.StartupInfo, &info);
  const DWORD start_error = started ? ERROR_SUCCESS : ::GetLastError();
  // Our copies of the child's ends must go, or the reads never see the end.
  out_pipe->write.reset();
  err_pipe->write.reset();
  input->reset();

  const DWORD out_read_error = started ? drain(out_pipe->read.get(), output.out) : ERROR_SUCCESS;
  err_reader.join();
  if (!started) return fail(win32_error_text(start_error));

  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  // Closing our read ends first turns a child still writing into a broken
  // pipe instead of a hang; then it is always waited for.
  out_pipe->read.reset();
  err_pipe->read.reset();
  if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return fail(last_error_text());
  DWORD exit_code = 0;
  if (!::GetExitCodeProcess(process.get(), &exit_code)) return fail(last_error_text());

  for (const DWORD error : {out_read_error, err_read_error}) {
    if (error != ERROR_SUCCESS) {
      return fail("cannot read the output of " + narrow(program.wstring()) + ": " + win32_error_text(error));
    }
  }
  // Exit codes are DWORDs; codes like 0xC0000005 come out negative, and stay
  // non-zero either way.
  output.exit_code = static_cast<int>(exit_code);
  return output;
}

std::optional<std::filesystem::path> find_system_tool(const std::string& name) {
  // A bare name only: anything with a folder or drive in it could point
  // outside the places we are willing to run programs from.
  if (name.empty() || name == "." || name == ".." || name.find_first_of("/\\:") != std::string::npos) {
    return std::nullopt;
  }
  // Where Windows keeps its tools, and nowhere else. The launcher's folder
  // is a zip unpacked in Downloads, PATH is the user's to extend: a
  // powershell.exe planted in either would run with administrator rights.
  const auto system = system_folder([](wchar_t* b, UINT n) { return ::GetSystemDirectoryW(b, n); });
  if (!system) return std::nullopt;
  // Windows PowerShell has had a folder of its own below the system folder
  // since it first shipped with Windows; nothing named powershell.exe is in
  // the system folder itself.
  const std::filesystem::path folder = name == "powershell" ? *system / L"WindowsPowerShell" / L"v1.0" : *system;
  auto file = folder / (widen(name) + L".exe");
  if (!is_plain_file(file)) return std::nullopt;
  return file;
}

Result<ProcessOutput> run_system_tool(const std::string& name, const std::vector<std::string>& arguments,
                                      const std::vector<EnvironmentSetting>& environment) {
  const auto program = find_system_tool(name);
  // CreateProcessW completes a bare application name with the current
  // folder.
  if (!program) return fail(win32_error_text(ERROR_FILE_NOT_FOUND));
  return run_process(*program, arguments, environment);
}

Result<std::filesystem::path> executable_path() {
  // The path can be longer than MAX_PATH; a full buffer means "truncated".
  std::wstring buffer(MAX_PATH, L'\0');
  while (buffer.size() <= 32768 * 2) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return fail(last_error_text());
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return fail(win32_error_text(ERROR_INSUFFICIENT_BUFFER));
}

}  // namespace corvessa
