// One segment's payload, judged for completeness. Besides never crashing, the
// answer must equal a slow, literal model of the rule (decode the header as
// text, lower-case it, split it into lines), which the real code avoids for
// speed and to stay free of allocations.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "netcheck/netcheck.hpp"

namespace {

bool model_complete(std::string_view payload) {
  if (payload.size() < 4) return true;
  const std::size_t k = payload.find("\r\n\r\n");
  if (k == std::string_view::npos) return !(payload.starts_with("GET ") || payload.starts_with("POST "));

  std::string header = corvessa::utf8_lossy(payload.substr(0, k));
  for (char& c : header) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = header.find('\n', start);
    std::string line = header.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  std::uint64_t body = 0;
  const auto found = std::find_if(lines.begin(), lines.end(),
                                  [](const std::string& l) { return l.starts_with("content-length:"); });
  if (found != lines.end()) {
    const std::string_view value = corvessa::trim_unicode(std::string_view(*found).substr(15));
    body = corvessa::parse_unsigned(value, std::numeric_limits<std::uint64_t>::max()).value_or(0);
  }
  // Exact arithmetic: a sum that would pass 2^64 can never be reached.
  const std::uint64_t need = k + 4;
  return body <= std::numeric_limits<std::uint64_t>::max() - need && payload.size() >= need + body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> payload(data, size);
  const bool complete = corvessa::request_complete(payload);
  if (size < 4 && !complete) std::abort();
  if (complete != model_complete(std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  return 0;
}
