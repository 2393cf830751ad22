#include <windows.h>
#include <rpc.h>

#include <cstring>

#include "adapter/platform.hpp"
#include "common/win32.hpp"

namespace corvessa {

Result<WintunGuid> random_guid() {
  UUID uuid;
  // RPC_S_UUID_LOCAL_ONLY still gives a usable random value; only a real
  // failure leaves none.
  const RPC_STATUS status = ::UuidCreate(&uuid);
  if (status != RPC_S_OK && status != RPC_S_UUID_LOCAL_ONLY) return fail(win32_error_text(status));
  static_assert(sizeof uuid == sizeof(WintunGuid));
  WintunGuid guid;
  std::memcpy(&guid, &uuid, sizeof guid);
  return guid;
}

}  // namespace corvessa
