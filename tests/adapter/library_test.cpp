// Loading the Wintun library: files that are not libraries, and a library
// that lacks one of the fourteen exports.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <utility>

#include "adapter/adapter.hpp"
#include "adapter/adapter_test_support.hpp"
#include "adapter/fake_library.hpp"
#include "adapter/wintun_library.hpp"
#include "common/text.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

using testing::LogFile;
using testing::RecordingSetup;

constexpr Ipv4 ADDRESS{10, 77, 0, 3};
constexpr Ipv4 MASK{255, 255, 255, 0};

TEST(LoadLibrary, AFileThatIsNotALibraryFailsBeforeAnyAdapterIsCreated) {
  const auto text_file = std::filesystem::temp_directory_path() / "corvessa-adapter-not-a-library.dll";
  std::ofstream(text_file) << "this is a text file, not a library\n";
  const auto missing = std::filesystem::temp_directory_path() / "corvessa-adapter-missing" / "wintun.dll";

  for (const auto& path : {text_file, missing}) {
    LogFile log;
    RecordingSetup system;
    auto adapter = create_adapter(path, ADDRESS, MASK, log.log(), system.setup());
    ASSERT_FALSE(adapter.ok()) << path;
    EXPECT_EQ(adapter.error(), "LoadLibraryExW failed");
    // Only the first line: "creating adapter (first run installs the
    // driver)" would promise a step that never began.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"loading " + path_to_utf8(path)});
    EXPECT_TRUE(system.luids.empty());
  }
  std::filesystem::remove(text_file);
}

TEST(LoadLibrary, ALibraryWithoutOneExportIsRefusedAndUnloaded) {
  const auto path = testing::incomplete_fake_wintun_path();
  auto library = WintunLibrary::load(path);
  ASSERT_FALSE(library.ok());
  EXPECT_EQ(library.error(), "GetProcAddress failed");
  EXPECT_FALSE(testing::library_loaded(path));

  LogFile log;
  RecordingSetup system;
  auto adapter = create_adapter(path, ADDRESS, MASK, log.log(), system.setup());
  ASSERT_FALSE(adapter.ok());
  EXPECT_EQ(adapter.error(), "GetProcAddress failed");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"loading " + path_to_utf8(path)});
}

// A release knows its wintun.dll by its digest: any other file is refused
// before it is loaded, whichever command loads it, and the one it knows is
// loaded from the very file that was hashed.
TEST(LoadLibrary, AReleaseLoadsOnlyTheDllItWasReleasedWith) {
  const auto released = testing::fake_wintun_path();
  const auto other = testing::incomplete_fake_wintun_path();
  const auto missing = std::filesystem::temp_directory_path() / "corvessa-adapter-missing" / "wintun.dll";
  const std::string digest = file_sha256_hex(released).hex;
  ASSERT_EQ(digest.size(), 64u);

  auto library = WintunLibrary::load(released, digest);
  ASSERT_TRUE(library.ok()) << library.error();
  EXPECT_NE((*library)->functions().send_packet, nullptr);

  const auto refused = WintunLibrary::load(other, digest);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), path_to_utf8(other) + " is not the wintun.dll this launcher was released with");

  const auto unreadable = WintunLibrary::load(missing, digest);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_TRUE(unreadable.error().starts_with("cannot read " + path_to_utf8(missing) + ": ")) << unreadable.error();

  // The check on its own (play's, before it joins a room) says the same
  // and loads nothing; a build without a DLL of its own checks nothing.
  EXPECT_TRUE(WintunLibrary::check(released, digest).ok());
  const auto checked = WintunLibrary::check(other, digest);
  ASSERT_FALSE(checked.ok());
  EXPECT_EQ(checked.error(), refused.error());
  const auto checked_missing = WintunLibrary::check(missing, digest);
  ASSERT_FALSE(checked_missing.ok());
  EXPECT_EQ(checked_missing.error(), unreadable.error());
  EXPECT_TRUE(WintunLibrary::check(missing, "").ok());
  EXPECT_FALSE(testing::library_loaded(other));
}

// Each slot holds the export of its own name, not a neighbour's.
TEST(LoadLibrary, EachExportLandsInItsOwnSlot) {
  const auto path = testing::fake_wintun_path();
  auto library = WintunLibrary::load(path);
  ASSERT_TRUE(library.ok()) << library.error();
  const WintunFunctions& f = (*library)->functions();
  auto address = [](auto function) {
    void* pointer = nullptr;
    std::memcpy(&pointer, &function, sizeof pointer);
    return pointer;
  };
  const std::pair<const char*, void*> slots[] = {
      {"WintunCreateAdapter", address(f.create_adapter)},
      {"WintunCloseAdapter", address(f.close_adapter)},
      {"WintunOpenAdapter", address(f.open_adapter)},
      {"WintunGetAdapterLUID", address(f.get_adapter_luid)},
      {"WintunGetRunningDriverVersion", address(f.get_running_driver_version)},
      {"WintunDeleteDriver", address(f.delete_driver)},
      {"WintunSetLogger", address(f.set_logger)},
      {"WintunStartSession", address(f.start_session)},
      {"WintunEndSession", address(f.end_session)},
      {"WintunGetReadWaitEvent", address(f.get_read_wait_event)},
      {"WintunReceivePacket", address(f.receive_packet)},
      {"WintunReleaseReceivePacket", address(f.release_receive_packet)},
      {"WintunAllocateSendPacket", address(f.allocate_send_packet)},
      {"WintunSendPacket", address(f.send_packet)},
  };
  void* module = open_library(path);
  ASSERT_NE(module, nullptr);
  for (const auto& [name, slot] : slots) {
    EXPECT_EQ(slot, library_export(module, name)) << name;
  }
  close_library(module);
}

}  // namespace
}  // namespace corvessa
