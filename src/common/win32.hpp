// Windows-only helpers at the edge between our UTF-8 text and the wide Win32 API.
#pragma once

#include <string>
#include <string_view>

namespace corvessa {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

// The system's message for a Win32 error code, as one trimmed UTF-8 line.
std::string win32_error_text(unsigned long code);

}  // namespace corvessa
