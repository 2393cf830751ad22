// The certificate chain and key that corvessa-relay serves wss with, and
// their replacement while it runs. Certificates from a public authority are
// renewed every few months, and a launcher never reconnects: a restart to
// take up a new certificate would end every game in progress. So a reload
// swaps in a new TLS context for connections accepted from then on, while
// every open connection keeps the context it was made with.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/result.hpp"

namespace boost::asio::ssl {
class context;
}

namespace corvessa::relay_net {

// A PEM file larger than this is no certificate or key of ours; reading it
// would only cost memory (systemd caps a credential at 1 MiB as well).
inline constexpr std::size_t MAX_TLS_FILE_BYTES = 1024 * 1024;

// How long a file must stay untouched after we read it to count as written
// whole. Certificate tools write a file in one go or rename a finished one
// into place; this covers a writer held up between two writes of a busy
// machine, for a fifth of a second at each start and reload.
inline constexpr std::chrono::milliseconds TLS_SETTLE_TIME{200};

class TlsCredentials {
 public:
  // Reads the certificate chain (leaf first, then its intermediates) and the
  // key, each file once through one descriptor, and checks that the key
  // belongs to the leaf. Fails with "cannot load certificate {}: {}" or
  // "cannot load key {}: {}", the path and then why: the system's error text,
  // OpenSSL's ("no start line (PEM routines)", "key values mismatch (x509
  // certificate routines)"), "larger than 1 MiB", "it expired on {date}" or
  // "it is not valid before {date}" for a leaf outside its validity now
  // ("2020-06-01 12:00:00 UTC"), or "it changed while being read" for a file
  // that was still being written into (one that changed within `settle_time`
  // of being read, again and again).
  static Result<std::unique_ptr<TlsCredentials>> load(std::filesystem::path certificate,
                                                      std::filesystem::path key,
                                                      std::chrono::milliseconds settle_time = TLS_SETTLE_TIME);

  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  // The context to serve a new connection with. The connection holds its own
  // reference for as long as it lives, so no reload ever touches it. Any
  // thread; a short lock, no I/O.
  std::shared_ptr<boost::asio::ssl::context> current() const;

  // Loads the same two paths again, as load() does. On success new
  // connections get the new pair; on failure the pair in use stays and the
  // failure says why, in load()'s words. Reads files and may wait a little
  // for one that is being written: never call it on a network thread. One
  // reload at a time (TlsReloader sees to that).
  Status reload();

  // The expiry ("not after") of the leaf in use, in seconds since 1970.
  std::int64_t expires_at() const;

  // "certificate {path}, valid until 2026-05-01 12:00:00 UTC", for the log.
  std::string describe() const;

 private:
  struct Loaded;
  TlsCredentials(std::filesystem::path certificate, std::filesystem::path key, std::chrono::milliseconds settle_time,
                 Loaded loaded);

  const std::filesystem::path certificate_path_;
  const std::filesystem::path key_path_;
  const std::chrono::milliseconds settle_time_;
  mutable std::mutex lock_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::int64_t expires_at_ = 0;
};

// Runs the reloads that signals ask for on a thread of its own, one at a
// time, so that reading files never holds up a network thread. A request
// that comes before the reload it asked for has started folds into it, and
// reloads start at least `spacing` apart: a storm of SIGHUPs costs a load a
// second, not a core, and the last load always reads the files as they were
// after the last request.
class TlsReloader {
 public:
  // `reload` does the work (TlsCredentials::reload); `done` gets each
  // outcome. Both run on the reloader's thread.
  TlsReloader(std::function<Status()> reload, std::function<void(const Status&)> done,
              std::chrono::milliseconds spacing = std::chrono::seconds(1));
  // Waits for a reload in progress, then ends the thread; one only asked for
  // is dropped.
  ~TlsReloader();
  TlsReloader(const TlsReloader&) = delete;
  TlsReloader& operator=(const TlsReloader&) = delete;

  // Asks for a reload. Any thread; never blocks on the reload itself. True
  // when this request is a new one, false when it folded into one not yet
  // started.
  bool request();

 private:
  void run();

  const std::function<Status()> reload_;
  const std::function<void(const Status&)> done_;
  const std::chrono::milliseconds spacing_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvessa::relay_net
