/*
 * Loads the fake library from beside the running test executable and drives it through its one
 * control export. The constructor looks that export up, control() sends text commands through it,
 * and the call lists are split from its reply. If loading or lookup fails the pointer stays null,
 * so loaded() must be true before a command is sent.
 */
#include "adapter/fake_library.hpp"

#include <cstring>
#include <sstream>

#include "adapter/wintun_library.hpp"
#include "system/process.hpp"

namespace corvessa::testing {
namespace {

std::filesystem::path beside_executable(const char* file_name) {
  auto self = executable_path();
  return self ? self->parent_path() / file_name : std::filesystem::path(file_name);
}

}  // namespace

std::filesystem::path fake_wintun_path() { return beside_executable(FAKE_WINTUN_FILE); }
std::filesystem::path incomplete_fake_wintun_path() { return beside_executable(FAKE_WINTUN_INCOMPLETE_FILE); }

FakeWintun::FakeWintun() : module_(open_library(fake_wintun_path())) {
  if (module_ == nullptr) return;
  void* address = library_export(module_, FAKE_WINTUN_CONTROL);
  // The bytes are copied because C++ does not promise a cast from void* to a function pointer.
  if (address != nullptr) std::memcpy(&control_, &address, sizeof address);
}

FakeWintun::~FakeWintun() { unload(); }

void FakeWintun::unload() {
  if (module_ != nullptr) close_library(module_);
  // Cleared so that the destructor does nothing after an explicit unload().
  module_ = nullptr;
  control_ = nullptr;
}

std::string FakeWintun::control(std::string_view command, std::span<const std::uint8_t> data) const {
  const std::string text(command);
  // The first call only measures the reply and the second fetches it, so a command with a reply
  // runs twice and must not change state.
  const std::uint32_t length =
      control_(text.c_str(), data.data(), static_cast<std::uint32_t>(data.size()), nullptr, 0);
  std::string reply(length, '\0');
  if (length != 0) control_(text.c_str(), data.data(), static_cast<std::uint32_t>(data.size()), reply.data(), length);
  return reply;
}

std::vector<std::string> FakeWintun::all_calls() const {
  std::vector<std::string> calls;
  std::istringstream lines(control("calls"));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

std::vector<std::string> FakeWintun::calls() const {
  std::vector<std::string> calls;
  for (std::string& call : all_calls()) {
    if (!call.starts_with("WintunSetLogger")) calls.push_back(std::move(call));
  }
  return calls;
}

}  // namespace corvessa::testing
