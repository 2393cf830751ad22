#include "relay_link/system_roots.hpp"

namespace corvessa {

// The built-in roots are Debian's ca-certificates, this system's own set.
void add_system_roots(X509_STORE* /*store*/) {}

}  // namespace corvessa
