/*
 * Parses the options first and opens the file last, so arguments that do not parse, or a missing
 * `--log`, leave an existing file as it was.
 */
#include "log/command_log.hpp"

#include <utility>

#include "common/text.hpp"

namespace corvessa {

Result<OptionsAndLog> parse_options_and_open_log(std::span<const std::string> args) {
  auto options = parse_options(args);
  if (!options) return options.failure();
  auto path = options->take_required("--log");
  if (!path) return path.failure();
  auto log = Log::create(path_from_utf8(*path));
  if (!log) return log.failure();
  return OptionsAndLog{std::move(*options), std::move(*log)};
}

}  // namespace corvessa
