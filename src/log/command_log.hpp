// How the commands that keep a log start: their options, with `--log` read
// before all others and the log opened at once, so that an existing file is
// emptied even when a later option turns out to be wrong.
#pragma once

#include <span>
#include <string>

#include "common/options.hpp"
#include "common/result.hpp"
#include "log/log.hpp"

namespace corvessa {

struct OptionsAndLog {
  OptionSet options;  // what is left after --log
  Log log;
};

// Fails with the option parser's text ("--log is required", ...) or the
// system's text when the file cannot be opened; nothing is logged then.
Result<OptionsAndLog> parse_options_and_open_log(std::span<const std::string> args);

}  // namespace corvessa
