// How the play session opens its relay connection.
#pragma once

#include "relay_link/relay_link.hpp"

namespace corvessa {

// The settings every play session connects with. Defined alone in
// link_settings.cpp so that the bridge benchmark can link a launcher with a
// definition of its own and compare socket options; players get no switch.
LinkSettings session_link_settings();

}  // namespace corvessa
