/*
 * Exposes the build's digest setting; leaving the macro undefined stops compilation, unlike
 * defining it empty.
 */
#include "adapter/released_wintun.hpp"

#ifndef CORVESSA_RELEASED_WINTUN_SHA256
#error "the build gives CORVESSA_RELEASED_WINTUN_SHA256"
#endif

namespace corvessa {

std::string_view released_wintun_sha256() { return CORVESSA_RELEASED_WINTUN_SHA256; }

}  // namespace corvessa
