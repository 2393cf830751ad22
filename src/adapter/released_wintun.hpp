// The wintun.dll a release ships beside the launcher, known by its digest.
#pragma once

#include <string_view>

namespace corvessa {

// Its SHA-256 as 64 lowercase hex digits, or empty in a build that ships no
// Wintun of its own (and loads whatever it is given). The build setting
// CORVESSA_RELEASED_WINTUN_SHA256, given to one object file alone, so that
// releases with and without Wintun differ by that file.
std::string_view released_wintun_sha256();

}  // namespace corvessa
