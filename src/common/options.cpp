/*
 * Turns an argument list into a map of names to values, from which callers then take one option
 * after another. Parsing checks only the shape of the list; a number is checked when its getter
 * reads it. The getters all go through take_text, which erases the entry, so whatever finish still
 * finds was asked for by nobody.
 */
#include "common/options.hpp"

#include <limits>

#include "common/text.hpp"

namespace corvessa {

Result<OptionSet> parse_options(std::span<const std::string> args) {
  OptionSet set;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const std::string& name = args[i];
    if (name.size() < 2 || name.compare(0, 2, "--") != 0) return fail("unexpected argument " + name);
    // With three arguments, i reaches 2 and 2 + 1 equals the size, so the last name has no value.
    if (i + 1 == args.size()) return fail(name + " needs a value");
    if (!set.options_.emplace(name, args[i + 1]).second) return fail(name + " given twice");
  }
  return set;
}

Result<std::string> OptionSet::take_required(std::string_view name) {
  auto value = take_text(name);
  if (!value) return fail(std::string(name) + " is required");
  return std::move(*value);
}

std::optional<std::string> OptionSet::take_text(std::string_view name) {
  const auto it = options_.find(std::string(name));
  if (it == options_.end()) return std::nullopt;
  std::string value = std::move(it->second);
  options_.erase(it);
  return value;
}

std::optional<std::filesystem::path> OptionSet::take_path(std::string_view name) {
  auto value = take_text(name);
  if (!value) return std::nullopt;
  return path_from_utf8(*value);
}

namespace {

// An absent option is a success holding an empty optional; only text that does not parse, or
// exceeds max, is a failure.
Result<std::optional<std::uint64_t>> take_number(OptionSet& set, std::string_view name, std::uint64_t max) {
  const auto value = set.take_text(name);
  if (!value) return std::optional<std::uint64_t>{};
  const auto number = parse_unsigned(*value, max);
  if (!number) return fail("bad value for " + std::string(name) + ": " + *value);
  return std::optional<std::uint64_t>(*number);
}

}  // namespace

Result<std::optional<std::uint8_t>> OptionSet::take_u8(std::string_view name) {
  auto number = take_number(*this, name, std::numeric_limits<std::uint8_t>::max());
  if (!number) return number.failure();
  if (!*number) return std::optional<std::uint8_t>{};
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(**number));
}

Result<std::optional<std::uint64_t>> OptionSet::take_u64(std::string_view name) {
  return take_number(*this, name, std::numeric_limits<std::uint64_t>::max());
}

Status OptionSet::finish() && {
  // The map is unordered, so with several left over, which one is named is unspecified.
  if (!options_.empty()) return fail("unknown option " + options_.begin()->first);
  return {};
}

}  // namespace corvessa
