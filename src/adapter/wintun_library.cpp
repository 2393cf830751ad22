#include "adapter/wintun_library.hpp"

#include <cstring>
#include <utility>

#include "common/text.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

// Object and function pointers have the same size on every platform we
// build for; memcpy states the conversion without a cast the language
// leaves conditionally supported.
template <class Function>
bool resolve(void* module, const char* name, Function& slot) {
  static_assert(sizeof(Function) == sizeof(void*));
  void* address = library_export(module, name);
  if (address == nullptr) return false;
  std::memcpy(&slot, &address, sizeof address);
  return true;
}

// The file at `path` hashed and held open, if it is the one expected.
Result<HeldDigest> hold_expected(const std::filesystem::path& path, std::string_view expected_sha256) {
  auto held = hold_file_sha256_hex(path);
  if (held.error) return fail("cannot read " + path_to_utf8(path) + ": " + error_text(held.error));
  if (held.hex != expected_sha256) {
    return fail(path_to_utf8(path) + " is not the wintun.dll this launcher was released with");
  }
  return held;
}

}  // namespace

Status WintunLibrary::check(const std::filesystem::path& path, std::string_view expected_sha256) {
  if (expected_sha256.empty()) return {};
  auto held = hold_expected(path, expected_sha256);
  if (!held) return held.failure();
  return {};
}

Result<std::shared_ptr<const WintunLibrary>> WintunLibrary::load(const std::filesystem::path& path,
                                                                 std::string_view expected_sha256) {
  std::shared_ptr<const void> hold;
  std::filesystem::path load_path = path;
  if (!expected_sha256.empty()) {
    // A release loads only the DLL it came with, and the launcher loads it
    // with administrator rights from a folder the player's other programs
    // can write: the bytes hashed must be the bytes loaded.
    auto held = hold_expected(path, expected_sha256);
    if (!held) return held.failure();
    auto reached = held_library_path(path, held->handle);
    if (!reached) return reached.failure();
    load_path = std::move(*reached);
    hold = std::move(held->hold);
  }

  void* module = open_library(load_path);
  if (module == nullptr) return fail("LoadLibraryExW failed");

  // All fourteen, even the four the launcher never calls: a library that
  // lacks any of them is not the Wintun we were written against.
  WintunFunctions f;
  const bool complete = resolve(module, "WintunCreateAdapter", f.create_adapter) &&
                        resolve(module, "WintunCloseAdapter", f.close_adapter) &&
                        resolve(module, "WintunOpenAdapter", f.open_adapter) &&
                        resolve(module, "WintunGetAdapterLUID", f.get_adapter_luid) &&
                        resolve(module, "WintunGetRunningDriverVersion", f.get_running_driver_version) &&
                        resolve(module, "WintunDeleteDriver", f.delete_driver) &&
                        resolve(module, "WintunSetLogger", f.set_logger) &&
                        resolve(module, "WintunStartSession", f.start_session) &&
                        resolve(module, "WintunEndSession", f.end_session) &&
                        resolve(module, "WintunGetReadWaitEvent", f.get_read_wait_event) &&
                        resolve(module, "WintunReceivePacket", f.receive_packet) &&
                        resolve(module, "WintunReleaseReceivePacket", f.release_receive_packet) &&
                        resolve(module, "WintunAllocateSendPacket", f.allocate_send_packet) &&
                        resolve(module, "WintunSendPacket", f.send_packet);
  if (!complete) {
    close_library(module);
    return fail("GetProcAddress failed");
  }
  return std::shared_ptr<const WintunLibrary>(new WintunLibrary(module, f, std::move(hold)));
}

WintunLibrary::~WintunLibrary() { close_library(module_); }

}  // namespace corvessa
