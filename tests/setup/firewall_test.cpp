/*
 * Compares the PowerShell text built for the firewall rules with what is expected; no script is
 * run. The game's path is placed in a single-quoted literal, so quoting is the main concern.
 */
#include <gtest/gtest.h>

#include "common/text.hpp"
#include "setup/preparation.hpp"

namespace corvessa {
namespace {

// The script removes the rules under its own name prefix before adding new ones, so running it
// again replaces them instead of piling up duplicates.
TEST(Firewall, ScriptForAPathWithAnApostrophe) {
  // Byte for byte what PowerShell receives; the apostrophe is doubled inside the literal.
  const std::string expected =
      "$ErrorActionPreference = 'Stop'\n"
      "$exe = 'C:\\Games\\Bob''s Tessaryn\\tessaryn.exe'\n"
      "Get-NetFirewallRule -DisplayName ('Corvessa: ' + '*') -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n"
      "foreach ($p in 'TCP', 'UDP') {\n"
      "    New-NetFirewallRule -DisplayName ('Corvessa: ' + \"Tessaryn LAN ($p)\") -Direction Inbound `\n"
      "        -Program $exe -Protocol $p -Action Allow -Profile Private | Out-Null\n"
      "    New-NetFirewallRule -DisplayName ('Corvessa: ' + \"Tessaryn virtual network ($p)\") -Direction Inbound `\n"
      "        -Program $exe -Protocol $p -Action Allow -Profile Any -RemoteAddress '10.77.0.0/24' | Out-Null\n"
      "}";
  EXPECT_EQ(firewall_script(std::filesystem::path("C:\\Games\\Bob's Tessaryn\\tessaryn.exe")), expected);
}

// PowerShell also accepts U+2019, the bytes E2 80 99, as a single quote, so it must be doubled
// like the plain apostrophe.
TEST(Firewall, TypographicQuotesInThePathCannotEndTheLiteral) {
  const std::string script = firewall_script(path_from_utf8("C:\\x\xE2\x80\x99; Remove-Item C:\\ #\\tessaryn.exe"));
  EXPECT_NE(script.find("$exe = 'C:\\x\xE2\x80\x99\xE2\x80\x99; Remove-Item C:\\ #\\tessaryn.exe'\n"), std::string::npos)
      << script;
}

// The same removal command opens the script that adds the rules.
TEST(Firewall, RemoveScriptIsOneLine) {
  EXPECT_EQ(remove_rules_script(),
            "Get-NetFirewallRule -DisplayName ('Corvessa: ' + '*') -ErrorAction SilentlyContinue | Remove-NetFirewallRule");
}

}  // namespace
}  // namespace corvessa
