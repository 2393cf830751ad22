/*
 * Builds PowerShell text without running it; the caller passes each script to PowerShell. Both
 * scripts find existing rules by the shared display-name prefix, so a changed prefix would leave
 * rules made under the old one in place.
 */
#include "common/text.hpp"
#include "packet/virtual_lan.hpp"
#include "setup/preparation.hpp"
#include "system/quoting.hpp"

namespace corvessa {
namespace {

// Every rule the launcher makes carries this prefix; it is the only thing
// that finds them again.
constexpr std::string_view rule_prefix = "Corvessa: ";

}  // namespace

std::string firewall_script(const std::filesystem::path& executable) {
  const std::string exe = powershell_quote(path_to_utf8(executable));
  const std::string prefix = powershell_quote(rule_prefix);
  const std::string subnet = subnet_text();
  // Old rules go first, so a repeated run replaces them instead of piling up duplicates. With
  // Stop, a rule that cannot be created ends the script with an error, while the lookup stays
  // quiet when nothing matches yet.
  return "$ErrorActionPreference = 'Stop'\n"
         "$exe = " + exe + "\n"
         "Get-NetFirewallRule -DisplayName (" + prefix + " + '*') -ErrorAction SilentlyContinue | Remove-NetFirewallRule\n"
         "foreach ($p in 'TCP', 'UDP') {\n"
         "    New-NetFirewallRule -DisplayName (" + prefix + " + \"Tessaryn LAN ($p)\") -Direction Inbound `\n"
         "        -Program $exe -Protocol $p -Action Allow -Profile Private | Out-Null\n"
         "    New-NetFirewallRule -DisplayName (" + prefix + " + \"Tessaryn virtual network ($p)\") -Direction Inbound `\n"
         "        -Program $exe -Protocol $p -Action Allow -Profile Any -RemoteAddress '" + subnet + "' | Out-Null\n"
         "}";
}

std::string remove_rules_script() {
  return "Get-NetFirewallRule -DisplayName (" + powershell_quote(rule_prefix) +
         " + '*') -ErrorAction SilentlyContinue | Remove-NetFirewallRule";
}

}  // namespace corvessa
