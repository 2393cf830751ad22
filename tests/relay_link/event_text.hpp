// One outcome of the link's next_event as text, so a test can compare a
// whole exchange, or an error with its text, in one assertion.
#pragma once

#include <optional>
#include <string>

#include "common/result.hpp"
#include "relay_frame/relay_frame.hpp"

namespace corvessa::testing {

inline std::string event_text(const Result<std::optional<RelayMessage>>& event) {
  if (!event) return "error: " + event.error();
  if (!event->has_value()) return "closed";
  return to_string(**event);
}

}  // namespace corvessa::testing
