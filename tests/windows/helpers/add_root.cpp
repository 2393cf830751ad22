// Adds one certificate to the ROOT store of the current user, as an
// administrator or a company's software does on a player's machine:
//
//   add_root <certificate.cer>   (DER)
//
// Wine has no working certutil; its store lives in the prefix's registry,
// so the certificate stays trusted in that prefix from then on. Exits 0
// once the store holds it, 1 with the reason otherwise.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: add_root <certificate.cer>\n", stderr);
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<unsigned char> der{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  if (der.empty()) {
    std::fputs("add_root: cannot read the certificate\n", stderr);
    return 1;
  }
  const HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) {
    std::fprintf(stderr, "add_root: CertOpenSystemStoreW failed (%lu)\n", ::GetLastError());
    return 1;
  }
  const BOOL added = ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                        static_cast<DWORD>(der.size()),
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  const DWORD error = ::GetLastError();
  ::CertCloseStore(store, 0);
  if (!added) {
    std::fprintf(stderr, "add_root: CertAddEncodedCertificateToStore failed (0x%08lx)\n", error);
    return 1;
  }
  return 0;
}
