// wss trusts the roots of Windows' store beside the built-in ones: every
// root the store lists, read back through the Windows API, is in the
// OpenSSL store that add_system_roots filled.
#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <vector>

#include "relay_link/system_roots.hpp"

namespace corvessa {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// The roots as Windows lists them, decoded by OpenSSL.
std::vector<std::unique_ptr<X509, X509Free>> windows_roots() {
  std::vector<std::unique_ptr<X509, X509Free>> roots;
  const HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return roots;
  for (PCCERT_CONTEXT c = ::CertEnumCertificatesInStore(store, nullptr); c != nullptr;
       c = ::CertEnumCertificatesInStore(store, c)) {
    const unsigned char* der = c->pbCertEncoded;
    if (X509* root = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded))) roots.emplace_back(root);
  }
  ::CertCloseStore(store, 0);
  return roots;
}

bool holds(X509_STORE* store, X509* wanted) {
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (certificate != nullptr && X509_cmp(certificate, wanted) == 0) return true;
  }
  return false;
}

TEST(SystemRoots, EveryRootOfTheWindowsStoreIsTrusted) {
  const auto roots = windows_roots();
  ASSERT_FALSE(roots.empty()) << "the prefix's ROOT store lists no root to compare with";
  const std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  ASSERT_NE(store, nullptr);
  add_system_roots(store.get());
  for (const auto& root : roots) {
    char name[256];
    X509_NAME_oneline(X509_get_subject_name(root.get()), name, sizeof name);
    EXPECT_TRUE(holds(store.get(), root.get())) << name;
  }
}

}  // namespace
}  // namespace corvessa
