// Certificates made on the spot for the TLS tests: a private CA that only the
// test trusts (through LinkSettings::extra_roots_pem), and leaves that are
// right or wrong in one way each.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "relay_link/fake_relay.hpp"

namespace corvessa::testing {

struct CertificateSpec {
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  // Validity in days from now; negative values lie in the past.
  long valid_from_days = -1;
  long valid_until_days = 30;
};

class TestCa {
 public:
  explicit TestCa(const std::string& name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& certificate_pem() const { return certificate_pem_; }
  TlsIdentity issue(const CertificateSpec& spec) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certificate_pem_;
};

// A leaf that signs itself: no CA vouches for it.
TlsIdentity self_signed(const CertificateSpec& spec);

}  // namespace corvessa::testing
