// The test side of the fake Wintun library: where the built files are, a
// handle that keeps one loaded and scripts it, and whether a library file is
// loaded in this process at all.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/fake_wintun/fake_control.hpp"

namespace corvessa::testing {

// Both are built beside the test executables.
std::filesystem::path fake_wintun_path();
// The same library without WintunSendPacket.
std::filesystem::path incomplete_fake_wintun_path();

// Keeps the fake loaded for the test's whole run, so that its record
// survives the binding's own load and unload of the same file.
class FakeWintun {
 public:
  FakeWintun();
  ~FakeWintun();
  FakeWintun(const FakeWintun&) = delete;
  FakeWintun& operator=(const FakeWintun&) = delete;

  bool loaded() const { return control_ != nullptr; }
  std::string control(std::string_view command, std::span<const std::uint8_t> data = {}) const;

  // The calls so far, one per entry; WintunSetLogger is left out, since the
  // binding makes it once per process, whichever test comes first.
  std::vector<std::string> calls() const;
  std::vector<std::string> all_calls() const;

  // Lets go of the test's own hold on the library.
  void unload();

 private:
  void* module_ = nullptr;
  FakeWintunControlFunc control_ = nullptr;
};

// Whether the library file is loaded in this process (platform file).
bool library_loaded(const std::filesystem::path& path);

}  // namespace corvessa::testing
