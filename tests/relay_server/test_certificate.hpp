// A throwaway self-signed certificate for wss tests, made with OpenSSL's API
// in a folder of the test's own.
#pragma once

#include <filesystem>

#include "common/result.hpp"

namespace corvessa::testing {

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM, self-signed, CN=localhost, valid for a day
  std::filesystem::path key;          // PEM, P-256, unencrypted
};

Result<CertificateFiles> make_test_certificate(const std::filesystem::path& folder);

}  // namespace corvessa::testing
