/*
 * Makes X.509 certificates in memory with OpenSSL: a root that signs leaves, and leaves that sign
 * themselves. Every certificate gets a fresh P-256 key, is filled in and signed by
 * make_certificate, and leaves as PEM text. TestCa keeps its root's key and certificate for as
 * long as it lives, because each issue() signs with them; only the root's certificate is handed
 * out. A failed check throws std::runtime_error, which ends the test that asked for the
 * certificate.
 */
#include "relay_link/test_pki.hpp"

#include <atomic>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvessa::testing {
namespace {

// These deleters let unique_ptr release OpenSSL's objects even when check() throws halfway
// through.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Callers do the comparison themselves because OpenSSL reports failure in different ways: a null
// pointer, or a result that is not 1 or not positive.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Values such as "hash" and "keyid" are worked out from the certificates in this context, so the
  // subject's public key must be set before the call.
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  check(extension != nullptr, "extension");
  X509_add_ext(cert, extension, -1);
  // X509_add_ext stores a copy, so the original is still ours to free.
  X509_EXTENSION_free(extension);
}

// `issuer` and `issuer_key` null: the certificate signs itself.
Cert make_certificate(EVP_PKEY* key, const std::string& common_name, bool is_ca, const CertificateSpec& spec,
                      X509* issuer, EVP_PKEY* issuer_key) {
  // Shared by all issuers in the process, and atomic so that certificates made on several threads
  // still get different serial numbers.
  static std::atomic<long> serial{1000};
  Cert cert(X509_new());
  check(cert != nullptr, "allocation");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial++);
  // Days become seconds relative to now: -2 gives -172800, two days ago.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.valid_from_days * 86400L);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.valid_until_days * 86400L);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // The name is copied here, so the CN must already be in it when a certificate is its own issuer.
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);

  X509* signer = issuer ? issuer : cert.get();
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Builds one comma-separated value, such as DNS:localhost,IP:127.0.0.1. With no names the
    // extension is left out altogether.
    std::string names;
    const auto add_name = [&](const char* kind, const std::string& value) {
      if (!names.empty()) names += ',';
      names += kind;
      names += value;
    };
    for (const auto& dns : spec.dns_names) add_name("DNS:", dns);
    for (const auto& ip : spec.ip_addresses) add_name("IP:", ip);
    if (!names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, names);
  }
  // Copies the issuer's subject key identifier, which the root received when it was made.
  if (issuer) add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  // Signing comes last because the signature covers all the fields and extensions set above.
  // X509_sign returns the signature's size, hence the test for more than 0.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string to_pem(X509* cert) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // it is freed.
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written unencrypted.
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

struct TestCa::Keys {
  Key key;
  Cert cert;
};

TestCa::TestCa(const std::string& name) : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  CertificateSpec spec;
  // From two days ago to 60 days ahead, wider than a spec's default of -1 to 30, so a default leaf
  // never outlasts its root.
  spec.valid_from_days = -2;
  spec.valid_until_days = 60;
  keys_->cert = make_certificate(keys_->key.get(), name, true, spec, nullptr, nullptr);
  certificate_pem_ = to_pem(keys_->cert.get());
}

// Defined here, where Keys is complete, as unique_ptr needs to delete it.
TestCa::~TestCa() = default;

TlsIdentity TestCa::issue(const CertificateSpec& spec) const {
  auto key = new_key();
  auto cert = make_certificate(key.get(), "corvessa test relay", false, spec, keys_->cert.get(), keys_->key.get());
  // The chain holds the leaf alone; a client has to get the root from certificate_pem().
  return TlsIdentity{to_pem(cert.get()), to_pem(key.get())};
}

TlsIdentity self_signed(const CertificateSpec& spec) {
  auto key = new_key();
  auto cert = make_certificate(key.get(), "corvessa self-signed relay", false, spec, nullptr, nullptr);
  return TlsIdentity{to_pem(cert.get()), to_pem(key.get())};
}

}  // namespace corvessa::testing
