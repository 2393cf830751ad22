// Command options: pairs of a "--name" and the argument after it, read with
// consuming getters in a fixed order and closed with finish(). Shared by the
// launcher's commands and corvessa-relay, so its errors read the same in both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result.hpp"

namespace corvessa {

class OptionSet {
 public:
  // Each getter removes the option it reads, whether its value is good or bad.
  Result<std::string> take_required(std::string_view name);                    // "{} is required"
  std::optional<std::string> take_text(std::string_view name);
  std::optional<std::filesystem::path> take_path(std::string_view name);
  Result<std::optional<std::uint8_t>> take_u8(std::string_view name);          // "bad value for {}: {}"
  Result<std::optional<std::uint64_t>> take_u64(std::string_view name);        // "bad value for {}: {}"

  // Fails with "unknown option {}" naming one option that no getter took.
  Status finish() &&;

  bool empty() const { return options_.empty(); }

 private:
  friend Result<OptionSet> parse_options(std::span<const std::string> args);
  std::unordered_map<std::string, std::string> options_;
};

// Walks the list two arguments at a time. Fails with "unexpected argument {}",
// "{} needs a value" or "{} given twice", leftmost error first.
Result<OptionSet> parse_options(std::span<const std::string> args);

}  // namespace corvessa
