// Thin wrappers over the operating system that game preparation, the adapter
// and the default mode share. None keeps state or logs; each blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>

#include "common/result.hpp"

namespace corvessa {

// Runs the script with Windows PowerShell (see powershell_arguments), whose
// PSModulePath is the Modules folder beside it and nothing else. Gives its
// trimmed standard output; fails with "could not run PowerShell: {}" or, on
// a non-zero exit, "{} {}" (trimmed output, a blank, the trimmed error
// stream as powershell_error_text gives it: CLIXML decoded).
Result<std::string> run_powershell(std::string_view script);

// Starts this executable again with administrator rights and the arguments
// unchanged; does not wait. Fails with "admin rights are needed to create the
// virtual network adapter" (or the system's text if our own path is unknown).
Status relaunch_elevated(std::span<const std::string> arguments);

// Whether this process has administrator rights (Linux: effective uid 0).
bool is_user_admin();

// SHA-256 of the file as 64 lowercase hex digits, read in 1 MiB chunks.
struct DigestResult {
  std::string hex;       // set on success
  std::error_code error;  // set on failure
};
DigestResult file_sha256_hex(const std::filesystem::path& path);

// The same digest, taken through a handle that stays open in `hold` (set on
// success). On Windows nobody can write, rename or delete the file while the
// hold is kept (others may still read and load it), so a later load of the
// same path gets the bytes that were hashed. Linux has no such lock: there
// the hold only keeps the file open.
struct HeldDigest {
  std::string hex;
  std::error_code error;
  std::shared_ptr<const void> hold;
  // The held file's descriptor (Linux) or handle (Windows), open for
  // reading while `hold` is kept: the way back to the very file hashed.
  std::intptr_t handle = -1;
};
HeldDigest hold_file_sha256_hex(const std::filesystem::path& path);

std::optional<std::filesystem::path> documents_dir();
std::optional<std::filesystem::path> local_app_data_dir();

// (width, height) of the current display mode, when known.
std::optional<std::pair<std::uint32_t, std::uint32_t>> current_display_resolution();

// The game's install folder from the registry (Linux: never installed).
std::optional<std::string> game_install_dir();
// documents_dir / "My Games" / "Tessaryn".
std::optional<std::filesystem::path> game_documents_dir();

// The message text of an I/O error, as shown to the player.
std::string error_text(const std::error_code& error);

}  // namespace corvessa
