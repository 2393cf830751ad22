#include "relay_server/net/tls_credentials.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "common/text.hpp"

namespace corvessa::relay_net {
namespace {

namespace ssl = boost::asio::ssl;
using Clock = std::chrono::steady_clock;

// A file written in place (truncated, then filled) may be caught half
// written: a chain file cut after its leaf would even load, and serve
// without its intermediates. So after reading both files we wait a moment
// (the settle time) and look again; a file that changed meanwhile is still
// being written, and the pair is read again, a few times before we give up
// on it. A file replaced by a rename reads whole through the descriptor we
// hold.
constexpr int READ_ATTEMPTS = 5;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// One file as read, with what it looked like before the read.
struct FileRead {
  std::string bytes;
  Descriptor descriptor;
  struct stat before {};
};

Failure cannot_load(std::string_view what, const std::filesystem::path& path, const std::string& why) {
  return fail("cannot load " + std::string(what) + " " + path_to_utf8(path) + ": " + why);
}

Result<FileRead> read_whole(const std::filesystem::path& path, std::string_view what) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_load(what, path, std::strerror(errno));
  FileRead file{{}, Descriptor(fd), {}};
  if (::fstat(fd, &file.before) != 0) return cannot_load(what, path, std::strerror(errno));
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cannot_load(what, path, std::strerror(errno));
    }
    if (n == 0) break;
    file.bytes.append(buffer, static_cast<std::size_t>(n));
    if (file.bytes.size() > MAX_TLS_FILE_BYTES) return cannot_load(what, path, "larger than 1 MiB");
  }
  return file;
}

// True when nothing has written to the file since before it was read. Only
// a regular file can tell; anything else is taken as read.
bool settled(const FileRead& file) {
  if (!S_ISREG(file.before.st_mode)) return true;
  struct stat now {};
  if (::fstat(file.descriptor.get(), &now) != 0) return false;
  const auto& then = file.before;
  return now.st_size == then.st_size && static_cast<std::size_t>(now.st_size) == file.bytes.size() &&
         now.st_mtim.tv_sec == then.st_mtim.tv_sec && now.st_mtim.tv_nsec == then.st_mtim.tv_nsec &&
         now.st_ctim.tv_sec == then.st_ctim.tv_sec && now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// OpenSSL's first queued error in the words Asio gives it ("no start line
// (PEM routines)"), so a reload explains itself as start-up always has.
std::string openssl_error() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = ERR_reason_error_string(code);
  if (!reason) return "unknown TLS library error";
  std::string text = reason;
  if (const char* library = ERR_lib_error_string(code)) text.append(" (").append(library).append(")");
  return text;
}

// A key with a passphrase is refused rather than asked for: OpenSSL's
// default would prompt on whatever terminal the relay was started from.
int no_passphrase(char*, int, int, void*) { return 0; }

Result<std::unique_ptr<BIO, BioFree>> memory_bio(const std::string& bytes) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (!bio) return fail(openssl_error());
  return bio;
}

// The leaf and its chain, as OpenSSL's own chain-file loader takes them:
// the first certificate is the leaf, every further one goes into the chain,
// and the file ends where no further PEM block starts.
Status use_chain(SSL_CTX* context, const std::string& pem) {
  auto bio = memory_bio(pem);
  if (!bio) return bio.failure();
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509_AUX(bio->get(), nullptr, no_passphrase, nullptr));
  if (!leaf) return fail(openssl_error());
  if (SSL_CTX_use_certificate(context, leaf.get()) != 1) return fail(openssl_error());
  SSL_CTX_clear_chain_certs(context);
  while (X509* next = PEM_read_bio_X509(bio->get(), nullptr, no_passphrase, nullptr)) {
    if (SSL_CTX_add0_chain_cert(context, next) != 1) {
      X509_free(next);
      return fail(openssl_error());
    }
  }
  const unsigned long last = ERR_peek_last_error();
  if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
    ERR_clear_error();
    return {};
  }
  return fail(openssl_error());
}

Status use_key(SSL_CTX* context, const std::string& pem) {
  auto bio = memory_bio(pem);
  if (!bio) return bio.failure();
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(bio->get(), nullptr, no_passphrase, nullptr));
  if (!key) return fail(openssl_error());
  // OpenSSL compares the key with the leaf here when both are of one kind...
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1) return fail(openssl_error());
  // ...but files a key of another kind (RSA beside an EC leaf) in a slot of
  // its own and says nothing; every handshake would then fail.
  if (SSL_CTX_check_private_key(context) != 1) {
    ERR_clear_error();
    return fail("the key does not belong to the certificate");
  }
  return {};
}

std::int64_t seconds_since_1970(const ASN1_TIME* time) {
  std::tm when{};
  if (!time || ASN1_TIME_to_tm(time, &when) != 1) return 0;
  return static_cast<std::int64_t>(::timegm(&when));
}

std::int64_t leaf_expiry(SSL_CTX* context) {
  const X509* leaf = SSL_CTX_get0_certificate(context);
  return leaf ? seconds_since_1970(X509_get0_notAfter(leaf)) : 0;
}

std::string utc_text(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm when{};
  ::gmtime_r(&time, &when);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &when);
  return text;
}

// Every launcher refuses a certificate outside its validity, so serving one
// would leave the relay dead to players while it looked healthy: such a
// pair is refused like one that cannot be read.
Status leaf_in_validity(SSL_CTX* context) {
  const X509* leaf = SSL_CTX_get0_certificate(context);
  if (!leaf) return fail("no certificate");
  if (X509_cmp_current_time(X509_get0_notAfter(leaf)) < 0) {
    return fail("it expired on " + utc_text(seconds_since_1970(X509_get0_notAfter(leaf))));
  }
  if (X509_cmp_current_time(X509_get0_notBefore(leaf)) > 0) {
    return fail("it is not valid before " + utc_text(seconds_since_1970(X509_get0_notBefore(leaf))));
  }
  return {};
}

}  // namespace

struct TlsCredentials::Loaded {
  std::shared_ptr<ssl::context> context;
  std::int64_t expires_at = 0;
};

namespace {

// Both files, read before either is parsed, so that the pair is as close in
// time as two reads can be: a certificate and a key of different renewals
// then fail the key check instead of serving a broken pair.
Result<std::pair<std::string, std::string>> read_pair(const std::filesystem::path& certificate,
                                                      const std::filesystem::path& key,
                                                      std::chrono::milliseconds settle_time) {
  for (int attempt = 1;; ++attempt) {
    auto chain = read_whole(certificate, "certificate");
    if (!chain) return chain.failure();
    auto secret = read_whole(key, "key");
    if (!secret) return secret.failure();
    std::this_thread::sleep_for(settle_time);
    const bool chain_settled = settled(*chain);
    const bool key_settled = settled(*secret);
    if (chain_settled && key_settled) return std::pair{std::move(chain->bytes), std::move(secret->bytes)};
    if (attempt == READ_ATTEMPTS) {
      return chain_settled ? cannot_load("key", key, "it changed while being read")
                           : cannot_load("certificate", certificate, "it changed while being read");
    }
  }
}

Result<std::shared_ptr<ssl::context>> load_pair(const std::filesystem::path& certificate,
                                                const std::filesystem::path& key,
                                                std::chrono::milliseconds settle_time) {
  auto pems = read_pair(certificate, key, settle_time);
  if (!pems) return pems.failure();
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  ERR_clear_error();
  if (auto used = use_chain(context->native_handle(), pems->first); !used) {
    return cannot_load("certificate", certificate, used.error());
  }
  if (auto valid = leaf_in_validity(context->native_handle()); !valid) {
    return cannot_load("certificate", certificate, valid.error());
  }
  if (auto used = use_key(context->native_handle(), pems->second); !used) {
    return cannot_load("key", key, used.error());
  }
  return context;
}

}  // namespace

TlsCredentials::TlsCredentials(std::filesystem::path certificate, std::filesystem::path key,
                               std::chrono::milliseconds settle_time, Loaded loaded)
    : certificate_path_(std::move(certificate)),
      key_path_(std::move(key)),
      settle_time_(settle_time),
      context_(std::move(loaded.context)),
      expires_at_(loaded.expires_at) {}

TlsCredentials::~TlsCredentials() = default;

Result<std::unique_ptr<TlsCredentials>> TlsCredentials::load(std::filesystem::path certificate,
                                                             std::filesystem::path key,
                                                             std::chrono::milliseconds settle_time) {
  auto context = load_pair(certificate, key, settle_time);
  if (!context) return context.failure();
  Loaded loaded{std::move(context.value()), 0};
  loaded.expires_at = leaf_expiry(loaded.context->native_handle());
  return std::unique_ptr<TlsCredentials>(
      new TlsCredentials(std::move(certificate), std::move(key), settle_time, std::move(loaded)));
}

std::shared_ptr<ssl::context> TlsCredentials::current() const {
  const std::lock_guard guard(lock_);
  return context_;
}

Status TlsCredentials::reload() {
  auto context = load_pair(certificate_path_, key_path_, settle_time_);
  if (!context) return context.failure();
  const std::int64_t expires_at = leaf_expiry(context.value()->native_handle());
  const std::lock_guard guard(lock_);
  // The old context goes when its last connection does.
  context_ = std::move(context.value());
  expires_at_ = expires_at;
  return {};
}

std::int64_t TlsCredentials::expires_at() const {
  const std::lock_guard guard(lock_);
  return expires_at_;
}

std::string TlsCredentials::describe() const {
  return "certificate " + path_to_utf8(certificate_path_) + ", valid until " + utc_text(expires_at());
}

// ------------------------------------------------------------------ reloader

TlsReloader::TlsReloader(std::function<Status()> reload, std::function<void(const Status&)> done,
                         std::chrono::milliseconds spacing)
    : reload_(std::move(reload)), done_(std::move(done)), spacing_(spacing), thread_([this] { run(); }) {}

TlsReloader::~TlsReloader() {
  {
    const std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool TlsReloader::request() {
  bool fresh = false;
  {
    const std::lock_guard guard(lock_);
    if (stopping_) return false;
    fresh = !requested_;
    requested_ = true;
  }
  if (fresh) wake_.notify_all();
  return fresh;
}

void TlsReloader::run() {
  std::unique_lock guard(lock_);
  auto next_start = Clock::now();
  for (;;) {
    wake_.wait(guard, [&] { return requested_ || stopping_; });
    if (stopping_) return;
    if (wake_.wait_until(guard, next_start, [&] { return stopping_; })) return;
    // Requests from here on ask for the files as they are after this load
    // began, so they are owed one more.
    requested_ = false;
    next_start = Clock::now() + spacing_;
    guard.unlock();
    const Status outcome = reload_();
    done_(outcome);
    guard.lock();
  }
}

}  // namespace corvessa::relay_net
