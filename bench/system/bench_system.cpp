// Throughput of the two system helpers that move real volume: hashing the
// game executable and draining a chatty child's two output streams.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "system/process.hpp"
#include "system/system.hpp"

namespace {

void BM_FileSha256Hex(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  // The size is part of the name, so the 1 MiB and 64 MiB runs use separate files.
  const auto path = std::filesystem::temp_directory_path() / ("corvessa-bench-digest-" + std::to_string(size));
  {
    std::string content(size, '\0');
    // A fixed seed writes the same bytes on every run, so results stay comparable.
    std::mt19937 random(1);
    for (auto& byte : content) byte = static_cast<char>(random());
    // The stream is a temporary, so it flushes and closes at the end of this statement, before the
    // first hash reads the file.
    std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  for (auto _ : state) {
    auto result = corvessa::file_sha256_hex(path);
    if (result.error) state.SkipWithError("cannot hash the file");
    benchmark::DoNotOptimize(result.hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FileSha256Hex)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_RunProcessBothStreams(benchmark::State& state) {
  const auto mebibytes = state.range(0);
  // The shift turns MiB into bytes: 8 becomes 8388608. The stderr writer runs in the background so
  // both streams fill at the same time, and `wait` keeps the shell alive until that writer is
  // done.
  const std::string script = "head -c " + std::to_string(mebibytes << 20) + " /dev/zero >&2 & head -c " +
                             std::to_string(mebibytes << 20) + " /dev/zero; wait";
  for (auto _ : state) {
    auto result = corvessa::run_process("/bin/sh", {"-c", script});
    if (!result.ok()) state.SkipWithError("cannot run /bin/sh");
    benchmark::DoNotOptimize(result);
  }
  // Two streams of equal size: with 8, each iteration counts 16 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * (mebibytes << 20)));
}
// With 0 nothing is written, which leaves the bare cost of starting and reaping the processes.
BENCHMARK(BM_RunProcessBothStreams)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond);

void BM_RunPowershellStandInStartup(benchmark::State& state) {
  // The cost of one run_powershell call beyond PowerShell itself: lookup,
  // encoding, process start and decoding, against /bin/true in its place.
  const auto folder = std::filesystem::temp_directory_path() / "corvessa-bench-powershell";
  std::filesystem::create_directories(folder);
  // A link left by an interrupted run would make create_symlink throw.
  std::filesystem::remove(folder / "powershell");
  std::filesystem::create_symlink("/bin/true", folder / "powershell");
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", folder.c_str(), 1);
  // Only the length matters, since /bin/true ignores its arguments and input.
  const std::string script(4096, 'x');
  for (auto _ : state) {
    auto result = corvessa::run_powershell(script);
    if (!result.ok()) state.SkipWithError("stand-in did not run");
    benchmark::DoNotOptimize(result);
  }
  ::setenv("PATH", old_path.c_str(), 1);
  // Deletes the link itself, not the /bin/true it points to.
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_RunPowershellStandInStartup)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
