#include "relay_link/system_roots.hpp"

#include <windows.h>
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

namespace corvessa {
namespace {

// crypt32 is no KnownDLL: importing it would let Windows take a crypt32.dll
// from the launcher's own folder, which an elevated launcher must never do.
// It is loaded from the system folder only.
using OpenSystemStore = HCERTSTORE(WINAPI*)(HCRYPTPROV_LEGACY provider, LPCWSTR name);
using EnumCertificates = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE store, PCCERT_CONTEXT previous);
using CloseStore = BOOL(WINAPI*)(HCERTSTORE store, DWORD flags);

template <class Function>
Function export_of(HMODULE module, const char* name) {
  const FARPROC address = ::GetProcAddress(module, name);
  Function function = nullptr;
  static_assert(sizeof function == sizeof address);
  std::memcpy(&function, &address, sizeof function);
  return function;
}

}  // namespace

void add_system_roots(X509_STORE* store) {
  const HMODULE crypt32 = ::LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (crypt32 == nullptr) return;
  const auto open = export_of<OpenSystemStore>(crypt32, "CertOpenSystemStoreW");
  const auto next = export_of<EnumCertificates>(crypt32, "CertEnumCertificatesInStore");
  const auto close = export_of<CloseStore>(crypt32, "CertCloseStore");
  if (open != nullptr && next != nullptr && close != nullptr) {
    if (const HCERTSTORE roots = open(0, L"ROOT"); roots != nullptr) {
      for (PCCERT_CONTEXT certificate = next(roots, nullptr); certificate != nullptr;
           certificate = next(roots, certificate)) {
        const unsigned char* der = certificate->pbCertEncoded;
        X509* root = d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded));
        if (root == nullptr) continue;
        // One the built-in set has already is no failure worth a word.
        (void)X509_STORE_add_cert(store, root);
        X509_free(root);
      }
      close(roots, 0);
    }
  }
  // Roots OpenSSL could not read, or had already, leave their reasons on
  // this thread's error queue, where a later TLS error would find them.
  ERR_clear_error();
  ::FreeLibrary(crypt32);
}

}  // namespace corvessa
