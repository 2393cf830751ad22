// Linux has no elevated copy of the launcher: it runs as the one account
// that started it (root for the adapter), and that account's folders are
// the player's.
#include "system/player_account.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

class OwnAccount final : public PlayerAccount {
 public:
  std::optional<std::string> note() const override { return choose_account(std::nullopt).line; }
  Result<ActingAsPlayer> act() const override { return ActingAsPlayer(); }
  std::optional<std::filesystem::path> documents_dir() const override { return corvessa::documents_dir(); }
  std::optional<std::filesystem::path> local_app_data_dir() const override {
    return corvessa::local_app_data_dir();
  }
  std::intptr_t game_token() const override { return 0; }
};

}  // namespace

std::shared_ptr<const PlayerAccount> find_player_account() { return std::make_shared<OwnAccount>(); }

}  // namespace corvessa
