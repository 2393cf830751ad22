// Linked into the benchmark's second launcher only: the same program with
// TCP_NODELAY on its relay socket. Being an object of the executable, this
// definition keeps the linker from taking the library's own.
#include "play/link_settings.hpp"

namespace corvessa {

LinkSettings session_link_settings() {
  LinkSettings settings;
  settings.no_delay = true;
  return settings;
}

}  // namespace corvessa
