// What the adapter tests share: a log file to read back, and a network setup
// that records what bring-up asked of the system without touching it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adapter/network_setup.hpp"
#include "log/log.hpp"
#include "support/log_file.hpp"

namespace corvessa::testing {

// A log in a file of its own under the system's temporary folder.
// Index 23 for "Corvessa", an address tool that succeeds, no sleeping.
struct RecordingSetup {
  std::vector<std::uint64_t> luids;
  std::vector<std::vector<std::string>> tool_runs;
  std::vector<std::chrono::milliseconds> pauses;
  Result<std::uint32_t> index = std::uint32_t{23};
  std::vector<Result<ProcessOutput>> tool_results;  // in turn; then success

  NetworkSetup setup() {
    return NetworkSetup{
        .interface_index =
            [this](std::uint64_t luid) {
              luids.push_back(luid);
              return index;
            },
        .run_address_tool =
            [this](const std::vector<std::string>& arguments) -> Result<ProcessOutput> {
              tool_runs.push_back(arguments);
              if (tool_runs.size() <= tool_results.size()) return tool_results[tool_runs.size() - 1];
              return ProcessOutput{0, "", ""};
            },
        .pause = [this](std::chrono::milliseconds pause) { pauses.push_back(pause); },
    };
  }
};

}  // namespace corvessa::testing
