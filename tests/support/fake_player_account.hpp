// A player's account for tests: the test's folders, a note for the log, and
// what acting as it did, so a test can see which steps acted as the player.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "system/player_account.hpp"

namespace corvessa::testing {

class FakePlayerAccount final : public PlayerAccount {
 public:
  FakePlayerAccount(std::optional<std::filesystem::path> documents, std::optional<std::filesystem::path> app_data)
      : documents_(std::move(documents)), app_data_(std::move(app_data)) {}

  std::optional<std::string> note() const override { return note_; }
  Result<ActingAsPlayer> act() const override {
    if (act_failure_) return fail(*act_failure_);
    ++acting_;
    return ActingAsPlayer([this] { --acting_; });
  }
  std::optional<std::filesystem::path> documents_dir() const override { return documents_; }
  std::optional<std::filesystem::path> local_app_data_dir() const override { return app_data_; }
  std::intptr_t game_token() const override { return 0x5eed; }

  // Whether some thread acts as the player right now.
  bool acting() const { return acting_.load() > 0; }

  std::optional<std::string> note_;
  std::optional<std::string> act_failure_;

 private:
  std::optional<std::filesystem::path> documents_;
  std::optional<std::filesystem::path> app_data_;
  mutable std::atomic<int> acting_{0};
};

}  // namespace corvessa::testing
