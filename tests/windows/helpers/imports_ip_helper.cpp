// A program that imports IP Helper directly, the mistake the import check
// exists to catch.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

int main() {
  NET_LUID luid{};
  return static_cast<int>(::ConvertInterfaceAliasToLuid(L"Corvessa", &luid));
}
