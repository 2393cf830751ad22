// wss: the relay's certificate must chain to a root the program trusts and
// name the host of the URL. The test's own CA is trusted only through
// LinkSettings::extra_roots_pem.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/thread_pool.hpp>

#include "relay_link/builtin_roots.hpp"
#include "relay_link/fake_relay.hpp"
#include "relay_link/relay_link.hpp"
#include "relay_link/run_async.hpp"
#include "relay_link/test_pki.hpp"

namespace corvessa {
namespace {

namespace asio = boost::asio;
using testing::CertificateSpec;
using testing::FakeRelay;
using testing::FakeRelayOptions;
using testing::RelayRead;
using testing::RelaySide;
using testing::run_async;
using testing::TestCa;
using testing::TlsIdentity;

// Relay script for a join that succeeds: takes the first message, answers with peer 5, then reads
// until something other than a binary message arrives. This holds the connection open for as long
// as the link lives.
asio::awaitable<void> welcome_and_wait(RelaySide& side) {
  const RelayMessage welcome = Welcome{5};
  co_await side.read();
  co_await side.send(welcome);
  for (;;) {
    auto got = co_await side.read();
    if (got.kind != RelayRead::Kind::Binary) co_return;
  }
}

// Host names first, then addresses. One certificate thus serves joins by name and by address.
const CertificateSpec for_loopback{{"localhost"}, {"127.0.0.1", "::1"}};

class RelayLinkTlsTest : public ::testing::Test {
 protected:
  // Blocks until connect has finished on the pool. An empty extra_roots adds no trust, so the
  // test's own CA is then unknown to the link.
  Result<RelayLink> join(const std::string& url, std::string extra_roots) {
    LinkSettings settings;
    settings.extra_roots_pem = std::move(extra_roots);
    return run_async(pool_.get_executor(), connect(url, "lobby", "Zoë", std::move(settings)));
  }

  // gtest builds a new fixture for each test, so every test gets a CA of its own.
  TestCa ca_{"Corvessa Test Root"};

 private:
  asio::thread_pool pool_{2};
};

TEST_F(RelayLinkTlsTest, JoinsARelayWhoseCertificateChainsToATrustedRootAndNamesTheHost) {
  struct Case {
    const char* host;
    const char* server_name;  // what SNI carries: names only, never addresses
  };
  for (const Case c : {Case{"127.0.0.1", ""}, Case{"localhost", "localhost"}}) {
    SCOPED_TRACE(c.host);
    FakeRelayOptions options;
    options.tls = ca_.issue(for_loopback);
    FakeRelay relay(welcome_and_wait, options);
    {
      // The link must go at the end of this block, before the report is asked for, because the
      // relay's script reads until then.
      auto link = join(relay.url(c.host), ca_.certificate_pem());
      ASSERT_TRUE(link.ok()) << link.error();
      EXPECT_EQ(link->peer(), 5);
    }
    const auto report = relay.done();
    EXPECT_FALSE(report.tls_failed);
    EXPECT_EQ(report.server_name, c.server_name);
    EXPECT_TRUE(report.upgrade.has_value());
  }
}

TEST_F(RelayLinkTlsTest, RefusesAnUntrustworthyCertificateBeforeSendingAnything) {
  // Issues certificates with the right names, so that the missing trust is the only thing wrong
  // with them.
  TestCa stranger("Some Other Root");
  CertificateSpec other_host{{"relay.other.example"}, {"192.0.2.1"}};
  CertificateSpec expired = for_loopback;
  // Days relative to now: valid from 30 days ago until yesterday.
  expired.valid_from_days = -30;
  expired.valid_until_days = -1;
  struct Case {
    const char* what;
    TlsIdentity identity;
    const char* host;
    std::string detail;  // after "TLS error: "
  };
  // Each case has a single defect, so the expected text shows which check refused it: the
  // certificates for another host chain to the trusted root, and the untrusted ones name the right
  // host. The texts after "certificate verify failed: " are OpenSSL's own and are compared whole,
  // so a library that words them differently fails here.
  const Case cases[] = {
      {"another host name", ca_.issue(other_host), "localhost", "certificate verify failed: hostname mismatch"},
      {"another address", ca_.issue(other_host), "127.0.0.1", "certificate verify failed: IP address mismatch"},
      {"self-signed", testing::self_signed(for_loopback), "localhost",
       "certificate verify failed: self-signed certificate"},
      {"issued by an untrusted root", stranger.issue(for_loopback), "localhost",
       "certificate verify failed: unable to get local issuer certificate"},
      {"expired", ca_.issue(expired), "localhost", "certificate verify failed: certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRelayOptions options;
    options.tls = c.identity;
    FakeRelay relay(welcome_and_wait, options);
    {
      auto link = join(relay.url(c.host), ca_.certificate_pem());
      ASSERT_FALSE(link.ok());
      EXPECT_EQ(link.error(), "TLS error: " + c.detail);
    }
    const auto report = relay.done();
    // The relay's side of the same refusal: the handshake broke off, so no HTTP request could
    // follow.
    EXPECT_TRUE(report.tls_failed);
    EXPECT_FALSE(report.upgrade.has_value()) << "the upgrade request went out to an unverified server";
  }
}

// What OpenSSL would read if the program ever asked for the system's default
// locations: the test's CA. The join must fail all the same.
TEST_F(RelayLinkTlsTest, NeverConsultsTheSystemsCertificateStore) {
  // The random suffix keeps test runs on one machine out of each other's folder.
  const auto folder = std::filesystem::temp_directory_path() / ("corvessa-roots-" + std::to_string(std::random_device{}()));
  std::filesystem::create_directories(folder);
  const auto bundle = folder / "roots.pem";
  // The temporary stream is closed at the end of this statement, so the bundle is complete on disk
  // before the join.
  std::ofstream(bundle) << ca_.certificate_pem();
  const std::string bundle_text = bundle.string();
  const std::string folder_text = folder.string();
#ifdef _WIN32
  _putenv_s("SSL_CERT_FILE", bundle_text.c_str());
  _putenv_s("SSL_CERT_DIR", folder_text.c_str());
#else
  // The final 1 replaces a value the environment may already hold.
  setenv("SSL_CERT_FILE", bundle_text.c_str(), 1);
  setenv("SSL_CERT_DIR", folder_text.c_str(), 1);
#endif

  FakeRelayOptions options;
  options.tls = ca_.issue(for_loopback);
  FakeRelay relay(welcome_and_wait, options);
  {
    // With no extra roots the CA can be found only through the two variables, so a join that
    // succeeded would prove they had been read.
    auto link = join(relay.url("localhost"), "");
    ASSERT_FALSE(link.ok());
    EXPECT_EQ(link.error(), "TLS error: certificate verify failed: unable to get local issuer certificate");
  }
  EXPECT_FALSE(relay.done().upgrade.has_value());

#ifdef _WIN32
  // On Windows an empty value removes the variable. The environment belongs to the whole process,
  // so later tests would otherwise still see the paths.
  _putenv_s("SSL_CERT_FILE", "");
  _putenv_s("SSL_CERT_DIR", "");
#else
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
#endif
  std::filesystem::remove_all(folder);
}

TEST_F(RelayLinkTlsTest, BadExtraRootsAreATlsError) {
  FakeRelayOptions options;
  options.tls = ca_.issue(for_loopback);
  FakeRelay relay(welcome_and_wait, options);
  // Proper PEM markers around a body that does not decode, so the failure comes from reading the
  // roots and not from finding none.
  auto link = join(relay.url(), "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().rfind("TLS error: extra root certificates: ", 0), 0u) << link.error();
  // The roots are loaded before the link connects, so the relay never sees a connection.
  EXPECT_FALSE(relay.stop().connected);
}

// The bundle built into the program is the Mozilla set: many roots, every one
// a CA certificate that parses, among them the root behind Let's Encrypt.
TEST(BuiltinRoots, HoldTheMozillaRootCertificates) {
  const auto pem = builtin_roots_pem();
  // The BIO reads pem's memory in place without copying it, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ASSERT_NE(bio, nullptr);
  int count = 0;
  bool has_isrg = false;
  // Null comes at the end of the data, but also at a block that does not parse. Either ends the
  // loop, and the count below shows how far it got.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++count;
    // Exactly 1 means an X.509 v3 certificate whose basic constraints mark it as a CA. Other
    // nonzero results stand for looser forms, which are not accepted here.
    EXPECT_EQ(X509_check_ca(cert), 1) << "certificate " << count << " is no CA";
    char subject[512];
    // Writes the subject as one line of /KEY=value parts, cut to the buffer's size, which is why
    // the search below includes "CN=".
    X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
    if (std::string(subject).find("CN=ISRG Root X1") != std::string::npos) has_isrg = true;
    // Each certificate read belongs to the caller, and freeing the BIO does not free it.
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_GT(count, 100);
  EXPECT_TRUE(has_isrg);
}

}  // namespace
}  // namespace corvessa
