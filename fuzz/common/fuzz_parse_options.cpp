// Arguments come from whoever starts the launcher. Splits the input at NUL
// bytes into an argument list and checks that a parsed set holds exactly the
// pairs given: every name gives back the argument after it, once, and the
// set is empty afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  if (size == 0) args.clear();

  auto set = corvessa::parse_options(args);
  if (!set) {
    if (set.error().empty()) std::abort();
    return 0;
  }
  if (args.size() % 2 != 0) std::abort();
  for (std::size_t i = 0; i < args.size(); i += 2) {
    if (args[i].rfind("--", 0) != 0) std::abort();
    const auto value = set->take_text(args[i]);
    if (!value || *value != args[i + 1]) std::abort();
    if (set->take_text(args[i])) std::abort();  // consumed
  }
  if (!set->empty()) std::abort();
  if (!std::move(*set).finish()) std::abort();
  return 0;
}
