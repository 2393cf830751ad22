// PowerShell's error stream is decoded before the player reads it, and
// anything may be in it (the text of an error names whatever the script
// touched). The text shown is never longer than the stream, UTF-8 whenever
// the stream was, and a stream without the CLIXML header passes unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "system/powershell_errors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view stream(reinterpret_cast<const char*>(data), size);
  const std::string text = corvessa::powershell_error_text(stream);
  if (text.size() > stream.size()) std::abort();
  if (corvessa::is_valid_utf8(stream) && !corvessa::is_valid_utf8(text)) std::abort();
  const bool clixml = stream.starts_with("#< CLIXML") || stream.starts_with("\xEF\xBB\xBF#< CLIXML");
  if (!clixml && text != stream) std::abort();
  return 0;
}
