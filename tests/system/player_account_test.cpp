/*
 * Checks choose_account, which decides from plain facts and so needs no real desktop, and the
 * ending of an ActingAsPlayer scope. The helpers found() and missing() build the facts for a
 * desktop user who was identified and for one who was not; the table then pairs such facts with
 * the expected choice and line of text.
 */
#include <gtest/gtest.h>

#include "system/player_account.hpp"

namespace corvessa {
namespace {

DesktopUserFacts found(std::string account, bool elevated, bool same_account) {
  // An empty not_found marks success. The launcher's account is fixed as PC\admin, so same_account
  // is set by hand and not derived from the names.
  return DesktopUserFacts{.not_found = std::nullopt,
                          .elevated = elevated,
                          .same_account = same_account,
                          .account = std::move(account),
                          .launcher_account = "PC\\admin"};
}

DesktopUserFacts missing(std::string why) {
  DesktopUserFacts facts;
  facts.not_found = std::move(why);
  facts.launcher_account = "PC\\admin";
  return facts;
}

TEST(ChooseAccount, TheDesktopsUserWithoutAdministratorRightsOrOneLineAndTheLaunchersOwn) {
  // Starts with the closing bracket that the expected lines below open before their reason.
  const std::string ours = "); files and the game use this account";
  const struct {
    const char* why;
    std::optional<DesktopUserFacts> facts;
    bool as_desktop_user;
    std::optional<std::string> line;
  } cases[] = {
      {"a system that runs as one account", std::nullopt, false, std::nullopt},
      {"no shell window", missing("no desktop shell is running"), false,
       "could not find the desktop's user without administrator rights (no desktop shell is running" + ours},
      {"token refused", missing("cannot open the desktop shell's token: Access is denied"), false,
       "could not find the desktop's user without administrator rights (cannot open the desktop shell's token: "
       "Access is denied" + ours},
      {"elevated desktop, same account", found("PC\\admin", true, true), false,
       "could not find the desktop's user without administrator rights (PC\\admin runs the desktop with "
       "administrator rights" + ours},
      {"elevated desktop, another account", found("PC\\ana", true, false), false,
       "could not find the desktop's user without administrator rights (PC\\ana runs the desktop with "
       "administrator rights" + ours},
      {"elevated as the same account", found("PC\\ana", false, true), true,
       "the player's files are used and the game started as PC\\ana, without administrator rights"},
      {"elevated with an administrator's password", found("PC\\ana", false, false), true,
       "the player's files are used and the game started as PC\\ana, without administrator rights (the "
       "launcher runs as PC\\admin)"},
  };
  // Once a user is found, elevation alone decides as_desktop_user in these cases; same_account
  // just adds or drops the closing bracket that names the launcher's account.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const AccountChoice choice = choose_account(c.facts);
    EXPECT_EQ(choice.as_desktop_user, c.as_desktop_user);
    EXPECT_EQ(choice.line, c.line);
  }
}

TEST(ActingAsPlayer, EndsOnceWhereverItWasMovedTo) {
  int ended = 0;
  {
    ActingAsPlayer outer([&ended] { ++ended; });
    // The move must leave outer with nothing to run: both objects are destroyed at the brace, yet
    // the count may rise by one only.
    ActingAsPlayer moved(std::move(outer));
    EXPECT_EQ(ended, 0);
  }
  EXPECT_EQ(ended, 1);
  { const ActingAsPlayer nobody; }
  // A default-made object has no callback, so its end leaves the count at 1.
  EXPECT_EQ(ended, 1);
}

}  // namespace
}  // namespace corvessa
