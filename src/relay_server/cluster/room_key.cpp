#include "relay_server/cluster/room_key.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <string>

namespace corvessa::relay_cluster {

relay_core::RoomKey room_key(std::string_view room) {
  // The prefix keeps these digests apart from any other SHA-256 of a room
  // code somebody may keep.
  std::string input("corvessa room\n");
  input.append(room);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  relay_core::RoomKey key{};
  std::copy_n(digest, key.size(), key.begin());
  return key;
}

}  // namespace corvessa::relay_cluster
