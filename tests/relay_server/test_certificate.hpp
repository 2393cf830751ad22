// A throwaway self-signed certificate for wss tests, made with OpenSSL's API
// in a folder of the test's own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace corvessa::testing {

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM, self-signed, CN=localhost, valid for a day
  std::filesystem::path key;          // PEM, P-256, unencrypted
};

// When the certificate is valid: in seconds from now (by default from an hour
// ago for a day), or in seconds since 1970.
struct Validity {
  std::int64_t from = -3600;
  std::int64_t until = 24 * 3600;
  bool since_1970 = false;
};

// 2019-01-01 00:00:00 UTC to 2020-06-01 12:00:00 UTC.
inline constexpr Validity EXPIRED{1'546'300'800, 1'591'012'800, true};
// 2099-01-01 00:00:00 UTC to 2100-01-01 00:00:00 UTC.
inline constexpr Validity NOT_YET_VALID{4'070'908'800, 4'102'444'800, true};

// The files are named after `file_name` (cert.pem and key.pem by default), so one
// folder can hold several pairs.
Result<CertificateFiles> make_test_certificate(const std::filesystem::path& folder, Validity validity = {},
                                               const std::string& file_name = "");

}  // namespace corvessa::testing
