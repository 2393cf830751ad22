#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/unique_fd.hpp"
#include "system/process.hpp"

extern char** environ;

namespace corvessa {
namespace {

std::string system_text(int code) { return std::generic_category().message(code); }

// Both ends close on exec, so a child started by another thread at the same
// moment never inherits them and can never hold our read end open.
Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// Reads both pipes until both report end of file. Waiting on one stream while
// the child is blocked writing the other would hang both of us, hence poll.
int drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
  char buffer[65536];
  while (out_fd || err_fd) {
    pollfd fds[2];
    nfds_t count = 0;
    UniqueFd* owners[2];
    std::string* sinks[2];
    if (out_fd) {
      fds[count] = {out_fd.get(), POLLIN, 0};
      owners[count] = &out_fd;
      sinks[count++] = &out;
    }
    if (err_fd) {
      fds[count] = {err_fd.get(), POLLIN, 0};
      owners[count] = &err_fd;
      sinks[count++] = &err;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        owners[i]->reset();  // end of file: the child closed this stream
      } else if (errno != EINTR && errno != EAGAIN) {
        return errno;
      }
    }
  }
  return 0;
}

Result<int> wait_for_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(system_text(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Killed by a signal: report it the way shells do (128 + signal number),
  // which is never 0, so a killed tool is never taken for a successful one.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

// The caller's environment with `settings` in place of its variables of
// those names.
std::vector<std::string> child_environment(const std::vector<EnvironmentSetting>& settings) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    const bool replaced =
        std::any_of(settings.begin(), settings.end(), [&](const EnvironmentSetting& s) { return s.name == name; });
    if (!replaced) entries.emplace_back(text);
  }
  for (const auto& setting : settings) entries.push_back(setting.name + "=" + setting.value);
  return entries;
}

}  // namespace

Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::vector<EnvironmentSetting>& environment) {
  auto out_pipe = make_pipe();
  if (!out_pipe) return out_pipe.failure();
  auto err_pipe = make_pipe();
  if (!err_pipe) return err_pipe.failure();
  auto& [out_read, out_write] = *out_pipe;
  auto& [err_read, err_write] = *err_pipe;

  SpawnActions actions;
  if (!actions.ok()) return fail(system_text(ENOMEM));
  // dup2 clears close-on-exec on the copies, so the child keeps exactly
  // these three streams and nothing else of ours.
  if (const int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      rc != 0) {
    return fail(system_text(rc));
  }
  if (const int rc = ::posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), STDOUT_FILENO); rc != 0) {
    return fail(system_text(rc));
  }
  if (const int rc = ::posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), STDERR_FILENO); rc != 0) {
    return fail(system_text(rc));
  }

  std::vector<std::string> argv_text;
  argv_text.reserve(arguments.size() + 1);
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(argv_text.size() + 1);
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> environment_text;
  std::vector<char*> envp;
  if (!environment.empty()) {
    environment_text = child_environment(environment);
    envp.reserve(environment_text.size() + 1);
    for (auto& e : environment_text) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  // glibc reports a failed exec (missing file, no permission, bad
  // interpreter) through the return value, before any output exists.
  char** const child_env = environment.empty() ? environ : envp.data();
  if (const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), child_env); rc != 0) {
    return fail(system_text(rc));
  }
  // Our copies of the write ends must go, or the reads below never see the
  // end of the streams.
  out_write.reset();
  err_write.reset();

  ProcessOutput output;
  const int read_error = drain(out_read, err_read, output.out, output.err);
  // Closing our ends first means a child still writing gets a broken pipe
  // instead of blocking forever; then it is always waited for.
  out_read.reset();
  err_read.reset();
  auto exit_code = wait_for_exit(pid);
  if (read_error != 0) return fail("cannot read the output of " + program.string() + ": " + system_text(read_error));
  if (!exit_code) return exit_code.failure();
  output.exit_code = *exit_code;
  return output;
}

std::optional<std::filesystem::path> find_system_tool(const std::string& name) {
  // A bare name only: anything with a folder in it could point outside the
  // places we are willing to run programs from.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;

  // Not the launcher's own folder, as on Windows: it may be a folder the
  // user can write (a build or download folder), and the tool runs as root.
  const char* path_variable = std::getenv("PATH");
  if (path_variable == nullptr) return std::nullopt;
  std::string_view rest = path_variable;
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    // An empty or relative entry means the current folder (or one below it),
    // which must never supply a tool we run with administrator rights.
    if (!entry.empty() && entry.front() == '/') {
      const auto candidate = std::filesystem::path(entry) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

Result<ProcessOutput> run_system_tool(const std::string& name, const std::vector<std::string>& arguments,
                                      const std::vector<EnvironmentSetting>& environment) {
  const auto program = find_system_tool(name);
  // posix_spawn takes a bare name as a path in the current folder.
  if (!program) return fail(system_text(ENOENT));
  return run_process(*program, arguments, environment);
}

Result<std::filesystem::path> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

}  // namespace corvessa
