// Keep this file to this one definition: the bridge benchmark replaces it at
// link time (an object of its own defines the same function, so the linker
// never takes this one from the library).
#include "play/link_settings.hpp"

namespace corvessa {

LinkSettings session_link_settings() { return LinkSettings{}; }

}  // namespace corvessa
