// Quoting for the two languages the launcher writes commands in: PowerShell
// string literals and Windows command lines. Pure.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvessa {

// One single-quoted PowerShell literal: apostrophes and U+2018..U+201B doubled.
std::string powershell_quote(std::string_view text);

// The argument as it must stand in a Windows command line so that the
// CommandLineToArgvW rule gives it back unchanged.
std::string quote_argument(std::string_view argument);

// Quoted arguments joined with single blanks.
std::string join_command_line(std::span<const std::string> arguments);

// The six arguments run_powershell passes: -NoProfile -NonInteractive
// -ExecutionPolicy Bypass -EncodedCommand <base64 of the UTF-16LE script>.
std::vector<std::string> powershell_arguments(std::string_view script);

// Standard base64 with padding, no line breaks.
std::string base64_encode(std::span<const unsigned char> bytes);

}  // namespace corvessa
