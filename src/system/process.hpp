// Running child programs with captured output: the seam every system tool
// (netsh, ip, PowerShell) goes through.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace corvessa {

struct ProcessOutput {
  int exit_code = 0;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};

// A variable the child gets in place of the caller's of that name (Windows
// compares names without regard to case, as it does itself).
struct EnvironmentSetting {
  std::string name;
  std::string value;
};

// Starts `program` (a full path) with `arguments`, an empty standard input,
// both output streams captured and drained together, the caller's working
// folder and environment (with `environment` set in it), and waits for it
// without a time limit.
// Fails with the system's error text when the program cannot be started (or,
// rarely, when its output cannot be read; it is still waited for then).
// A child killed by signal N on Linux gives exit code 128 + N, as in shells.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                  const std::vector<EnvironmentSetting>& environment = {});

// Finds a system tool by bare name ("netsh", "powershell", "ip"). The tools
// run with administrator rights, so each is taken only from where the system
// keeps it: never from the launcher's own folder (a zip unpacked in
// Downloads, where any program of the user's can write) nor from the current
// folder.
// - Windows: powershell.exe from the system folder's WindowsPowerShell\v1.0,
//   every other tool from the system folder itself (GetSystemDirectoryW);
//   PATH is not read.
// - Linux: the absolute folders of PATH, in order. An elevated process's
//   PATH is root's (sudo resets it), and that is where this machine's
//   administrator keeps ip; tests put their stand-ins first on it.
// Nothing when the tool is not there, or the name is not a bare name.
std::optional<std::filesystem::path> find_system_tool(const std::string& name);

// Runs the system tool found by find_system_tool, as run_process does. A
// tool that is not found is not run at all (by its bare name, process
// creation would take it from the current folder): that fails with the
// system's own text for a missing program.
Result<ProcessOutput> run_system_tool(const std::string& name, const std::vector<std::string>& arguments,
                                      const std::vector<EnvironmentSetting>& environment = {});

// Full path of the running executable, or the system's error text.
Result<std::filesystem::path> executable_path();

}  // namespace corvessa
