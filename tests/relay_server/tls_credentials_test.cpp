// Loading and reloading the relay's certificate and key, without a server:
// what is served after a reload, what a broken pair leaves in place, and the
// reloader that folds many requests into few loads.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/ssl/context.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "relay_server/test_certificate.hpp"
#include "support/scratch_folder.hpp"
#include "relay_server/net/tls_credentials.hpp"

namespace corvessa::relay_net {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::write_file;
using testing::ScratchFolder;
namespace fs = std::filesystem;

// The leaf a context would serve, as PEM.
std::string served_leaf(const std::shared_ptr<boost::asio::ssl::context>& context) {
  X509* leaf = SSL_CTX_get0_certificate(context->native_handle());
  if (!leaf) return "";
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(pem.get(), leaf);
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

int chain_length(const std::shared_ptr<boost::asio::ssl::context>& context) {
  STACK_OF(X509)* chain = nullptr;
  SSL_CTX_get0_chain_certs(context->native_handle(), &chain);
  return chain ? sk_X509_num(chain) : 0;
}

// Two certificate-and-key pairs (A and B, of the same kind) in folders of
// their own, and the relay's two paths, which start out holding A.
class TlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_.path() / "a");
    fs::create_directories(folder_.path() / "b");
    auto a = testing::make_test_certificate(folder_.path() / "a");
    auto b = testing::make_test_certificate(folder_.path() / "b");
    ASSERT_TRUE(a.ok() && b.ok());
    a_ = *a;
    b_ = *b;
    cert_ = folder_.path() / "cert.pem";
    key_ = folder_.path() / "key.pem";
    fs::copy_file(a_.certificate, cert_);
    fs::copy_file(a_.key, key_);
  }

  // Puts a fresh pair valid `when` in the relay's two paths.
  void install(testing::Validity when) {
    const auto pair = testing::make_test_certificate(folder_.path(), when, "fresh");
    ASSERT_TRUE(pair.ok()) << pair.error();
    fs::copy_file(pair->certificate, cert_, fs::copy_options::overwrite_existing);
    fs::copy_file(pair->key, key_, fs::copy_options::overwrite_existing);
  }

  // A short settle time: these tests are not about files being written.
  std::unique_ptr<TlsCredentials> load() {
    auto loaded = TlsCredentials::load(cert_, key_, 10ms);
    EXPECT_TRUE(loaded.ok()) << loaded.error();
    return loaded ? std::move(loaded.value()) : nullptr;
  }

  ScratchFolder folder_;
  testing::CertificateFiles a_;
  testing::CertificateFiles b_;
  fs::path cert_;
  fs::path key_;
};

TEST_F(TlsFiles, AReloadServesTheNewPairWhileTheOldContextLivesOn) {
  auto credentials = load();
  ASSERT_TRUE(credentials);
  const auto first = credentials->current();
  EXPECT_EQ(served_leaf(first), read_text(a_.certificate));
  // The test certificates are valid for a day.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(credentials->expires_at()), static_cast<double>(now + 24 * 3600), 120.0);
  EXPECT_NE(credentials->describe().find("certificate " + cert_.string() + ", valid until 20"), std::string::npos)
      << credentials->describe();

  fs::copy_file(b_.certificate, cert_, fs::copy_options::overwrite_existing);
  fs::copy_file(b_.key, key_, fs::copy_options::overwrite_existing);
  const auto reloaded = credentials->reload();
  ASSERT_TRUE(reloaded.ok()) << reloaded.error();
  EXPECT_EQ(served_leaf(credentials->current()), read_text(b_.certificate));
  // A connection made before the reload still holds A, untouched.
  EXPECT_EQ(served_leaf(first), read_text(a_.certificate));
  EXPECT_EQ(SSL_CTX_check_private_key(first->native_handle()), 1);
}

// Writes a PEM private key protected by a passphrase.
std::string encrypted_key_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
  static char passphrase[] = "secret";
  PEM_write_bio_PrivateKey(pem.get(), key.get(), EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(passphrase),
                           6, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string rsa_key_pem() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> pem(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long size = BIO_get_mem_data(pem.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

TEST_F(TlsFiles, APairThatCannotBeLoadedLeavesThePairInUseAndSaysWhy) {
  const std::string a_cert = read_text(a_.certificate);
  const std::string cert = cert_.string();
  const std::string key = key_.string();
  struct Case {
    std::string name;
    std::function<void()> break_files;
    std::string message;  // the whole text, or its beginning when it ends in "..."
  };
  const std::vector<Case> cases = {
      {"certificate missing", [&] { fs::remove(cert_); },
       "cannot load certificate " + cert + ": No such file or directory"},
      {"key missing", [&] { fs::remove(key_); }, "cannot load key " + key + ": No such file or directory"},
      {"certificate is a folder", [&] { fs::remove(cert_); fs::create_directory(cert_); },
       "cannot load certificate " + cert + ": Is a directory"},
      {"certificate is no PEM", [&] { write_file(cert_, "renewal pending\n"); },
       "cannot load certificate " + cert + ": no start line (PEM routines)"},
      {"certificate cut in half", [&] { write_file(cert_, a_cert.substr(0, a_cert.size() / 2)); },
       "cannot load certificate " + cert + ": ..."},
      {"chain with a second certificate cut in half",
       [&] { write_file(cert_, a_cert + a_cert.substr(0, a_cert.size() / 2)); },
       "cannot load certificate " + cert + ": ..."},
      {"certificate of a new renewal, key of the old",
       [&] { fs::copy_file(b_.certificate, cert_, fs::copy_options::overwrite_existing); },
       "cannot load key " + key + ": key values mismatch (x509 certificate routines)"},
      {"key of another kind", [&] { write_file(key_, rsa_key_pem()); },
       "cannot load key " + key + ": the key does not belong to the certificate"},
      {"key with a passphrase", [&] { write_file(key_, encrypted_key_pem()); }, "cannot load key " + key + ": ..."},
      {"certificate larger than 1 MiB", [&] { write_file(cert_, a_cert + std::string(MAX_TLS_FILE_BYTES, '\n')); },
       "cannot load certificate " + cert + ": larger than 1 MiB"},
      // Every launcher refuses these: serving one would leave the relay dead
      // to players while it looked healthy.
      {"certificate expired", [&] { install(testing::EXPIRED); },
       "cannot load certificate " + cert + ": it expired on 2020-06-01 12:00:00 UTC"},
      {"certificate not yet valid", [&] { install(testing::NOT_YET_VALID); },
       "cannot load certificate " + cert + ": it is not valid before 2099-01-01 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(cert_, ignored);
    fs::remove_all(key_, ignored);
    fs::copy_file(a_.certificate, cert_);
    fs::copy_file(a_.key, key_);
    auto credentials = load();
    ASSERT_TRUE(credentials);
    const auto before = credentials->current();
    const auto expires_at = credentials->expires_at();

    c.break_files();
    const auto reloaded = credentials->reload();
    ASSERT_FALSE(reloaded.ok());
    if (c.message.ends_with("...")) {
      EXPECT_EQ(reloaded.error().substr(0, c.message.size() - 3), c.message.substr(0, c.message.size() - 3))
          << reloaded.error();
      EXPECT_GT(reloaded.error().size(), c.message.size() - 3);
    } else {
      EXPECT_EQ(reloaded.error(), c.message);
    }
    EXPECT_EQ(credentials->current(), before);
    EXPECT_EQ(credentials->expires_at(), expires_at);
    // The same files at start-up fail the same way.
    const auto started = TlsCredentials::load(cert_, key_, 10ms);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), reloaded.error());
  }
}

// A chain file rewritten in place, with a pause between its leaf and its
// second certificate, and a reload that starts in the pause: it must see the
// file is still being written and read it again, never take the leaf alone,
// which would serve without the chain. The settle time here is fifty times
// the writer's pause, so a busy machine cannot stretch the one past the other.
TEST_F(TlsFiles, AChainFileCaughtHalfWrittenIsReadAgainNeverServedHalf) {
  const std::string leaf = read_text(a_.certificate);
  const std::string chain = leaf + read_text(b_.certificate);
  write_file(cert_, chain);
  auto loaded = TlsCredentials::load(cert_, key_, 1s);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto& credentials = *loaded;
  ASSERT_EQ(chain_length(credentials->current()), 1);

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> leaf_written;
    std::thread writer([&] {
      const int fd = ::open(cert_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      if (fd >= 0) (void)!::write(fd, leaf.data(), leaf.size());
      leaf_written.set_value();
      std::this_thread::sleep_for(20ms);
      if (fd >= 0) {
        (void)!::write(fd, chain.data() + leaf.size(), chain.size() - leaf.size());
        ::close(fd);
      }
    });
    leaf_written.get_future().wait();
    const auto reloaded = credentials->reload();
    writer.join();
    ASSERT_TRUE(reloaded.ok()) << reloaded.error();
    EXPECT_EQ(chain_length(credentials->current()), 1) << "the chain was loaded half written";
  }
}

// A file that never stops changing is given up on, and the pair in use
// stays. The writer changes it every 2 ms, far within the settle time.
TEST_F(TlsFiles, AFileThatKeepsChangingIsGivenUpOn) {
  auto loaded = TlsCredentials::load(cert_, key_, 500ms);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  auto& credentials = *loaded;
  const auto before = credentials->current();
  const std::string key = read_text(a_.key);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      write_file(key_, key);
      std::this_thread::sleep_for(2ms);
    }
  });
  const auto reloaded = credentials->reload();
  stop = true;
  writer.join();
  ASSERT_FALSE(reloaded.ok());
  EXPECT_EQ(reloaded.error(), "cannot load key " + key_.string() + ": it changed while being read");
  EXPECT_EQ(credentials->current(), before);
}

TEST(TlsReloader, RequestsFoldIntoOneReloadAndTheLastRequestIsAlwaysServed) {
  std::mutex lock;
  std::condition_variable changed;
  int started = 0;
  int finished = 0;
  bool release = false;
  TlsReloader reloader(
      [&] {
        std::unique_lock guard(lock);
        ++started;
        changed.notify_all();
        changed.wait(guard, [&] { return release; });
        release = false;
        return Status{};
      },
      [&](const Status&) {
        const std::lock_guard guard(lock);
        ++finished;
        changed.notify_all();
      },
      0ms);
  const auto wait_for = [&](auto condition) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 30s, condition);
  };

  EXPECT_TRUE(reloader.request());
  ASSERT_TRUE(wait_for([&] { return started == 1; }));
  // While the first reload runs, a storm of requests asks for one more.
  EXPECT_TRUE(reloader.request());
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(reloader.request());
  {
    const std::lock_guard guard(lock);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(wait_for([&] { return started == 2; }));
  {
    const std::lock_guard guard(lock);
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(wait_for([&] { return finished == 2; }));
  // Nothing more was asked for, so nothing more runs.
  std::this_thread::sleep_for(100ms);
  const std::lock_guard guard(lock);
  EXPECT_EQ(started, 2);
}

TEST(TlsReloader, ReloadsStartNoCloserThanTheSpacing) {
  using Clock = std::chrono::steady_clock;
  std::mutex lock;
  std::vector<Clock::time_point> starts;
  {
    TlsReloader reloader(
        [&] {
          const std::lock_guard guard(lock);
          starts.push_back(Clock::now());
          return Status{};
        },
        [](const Status&) {}, 300ms);
    // Requests for about a second, far more often than the spacing.
    const auto until = Clock::now() + 1s;
    while (Clock::now() < until) {
      reloader.request();
      std::this_thread::sleep_for(5ms);
    }
  }
  const std::lock_guard guard(lock);
  ASSERT_GE(starts.size(), 2u);
  EXPECT_LE(starts.size(), 5u);
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - starts[i - 1], 300ms) << "reload " << i;
  }
}

}  // namespace
}  // namespace corvessa::relay_net
