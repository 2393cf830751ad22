// The roots the operating system trusts, beside the ones built into the
// program: a root Windows trusts (one an antivirus's TLS inspection, a
// company's own CA or Windows Update added after the release) would
// otherwise make a wss relay that Windows accepts fail here.
#pragma once

#include <openssl/x509_vfy.h>

namespace corvessa {

// Adds to `store` every root of Windows' "ROOT" store (the machine's and the
// user's, as Windows' own TLS sees them). Linux: nothing, the built-in set
// is the system's own. A root that cannot be read, or a store that cannot be
// opened, is skipped: the built-in roots stand. Any thread.
void add_system_roots(X509_STORE* store);

}  // namespace corvessa
