/*
 * Builds a self-signed P-256 certificate for localhost in memory, then writes it and its private
 * key as two PEM files into a folder that must already exist. The key, the certificate and the
 * open files sit in unique_ptrs sharing one deleter type, so an early failure return releases
 * whatever was made up to then. Fields and extensions are set before signing because the signature
 * covers them, and no file is opened until signing has succeeded.
 */
#include "relay_server/test_certificate.hpp"

#include <cstdio>
#include <ctime>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace corvessa::testing {
namespace {

// A unique_ptr skips its deleter when it holds null, so a failed fopen never reaches fclose, which
// must not be given null.
struct Closer {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(std::FILE* file) const { std::fclose(file); }
};

Status add_extension(X509* certificate, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // The certificate stands as both issuer and subject, since it signs itself.
  X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  if (!extension) return fail("cannot make extension");
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding worked; -1
  // appends it after those already present.
  const int added = X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
  if (added != 1) return fail("cannot add extension");
  return {};
}

}  // namespace

Result<CertificateFiles> make_test_certificate(const std::filesystem::path& folder, Validity validity,
                                               const std::string& file_name) {
  std::unique_ptr<EVP_PKEY, Closer> key(EVP_EC_gen("P-256"));
  if (!key) return fail("cannot make a key");
  std::unique_ptr<X509, Closer> certificate(X509_new());
  // The version field counts from zero: 2 means X.509 v3, the version that may carry extensions.
  X509_set_version(certificate.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
  if (validity.since_1970) {
    ASN1_TIME_set(X509_getm_notBefore(certificate.get()), static_cast<std::time_t>(validity.from));
    ASN1_TIME_set(X509_getm_notAfter(certificate.get()), static_cast<std::time_t>(validity.until));
  } else {
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), static_cast<long>(validity.from));
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), static_cast<long>(validity.until));
  }
  X509_set_pubkey(certificate.get(), key.get());
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(certificate.get(), name);
  // Our own trust anchor in the client: a CA certificate for itself.
  if (auto ok = add_extension(certificate.get(), NID_basic_constraints, "critical,CA:TRUE"); !ok) return ok.failure();
  if (auto ok = add_extension(certificate.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"); !ok) {
    return ok.failure();
  }
  // X509_sign returns the signature's size, so zero is the failure value.
  if (X509_sign(certificate.get(), key.get(), EVP_sha256()) == 0) return fail("cannot sign the certificate");

  // With "fresh" the files are fresh-cert.pem and fresh-key.pem; with an empty name there is no
  // dash either. Files already there are overwritten.
  const std::string prefix = file_name.empty() ? "" : file_name + "-";
  CertificateFiles files{folder / (prefix + "cert.pem"), folder / (prefix + "key.pem")};
  std::unique_ptr<std::FILE, Closer> cert_file(std::fopen(files.certificate.c_str(), "wb"));
  std::unique_ptr<std::FILE, Closer> key_file(std::fopen(files.key.c_str(), "wb"));
  if (!cert_file || !key_file) return fail("cannot write into " + folder.string());
  if (PEM_write_X509(cert_file.get(), certificate.get()) != 1 ||
      PEM_write_PrivateKey(key_file.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("cannot write the PEM files");
  }
  return files;
}

}  // namespace corvessa::testing
