// The built corvessa-relay taking up a renewed certificate on SIGHUP, as an
// operator's renewal does it: new connections get the new pair, members
// already playing keep theirs and never notice, and a pair that cannot be
// loaded changes nothing but a log line.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "relay_server/relay_process.hpp"
#include "relay_server/relay_test_client.hpp"
#include "relay_server/test_certificate.hpp"
#include "support/eventually.hpp"
#include "support/scratch_folder.hpp"

namespace corvessa {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::ScratchFolder;
namespace fs = std::filesystem;
using testing::RelayProcess;
using testing::TestClient;

// The way certificate tools replace a file: a new one, renamed over the old.
void replace_file(const fs::path& path, const std::string& text) {
  const fs::path fresh = path.string() + ".new";
  testing::write_file(fresh, text);
  fs::rename(fresh, path);
}

// The way a careless copy replaces it: truncated, then written.
void overwrite_file(const fs::path& path, const std::string& text) { testing::write_file(path, text); }

// Waits until the relay's output holds `text`; false after `timeout`.
bool wait_for_output(RelayProcess& relay, const std::string& text, std::chrono::milliseconds timeout = 20s) {
  return testing::eventually([&] { return relay.out().find(text) != std::string::npos; }, timeout);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A datagram from `from` (peer `from_id`) to `to` (peer `to_id`) arrives
// whole and from the right sender.
void exchange(TestClient& from, std::uint16_t from_id, TestClient& to, std::uint16_t to_id, std::uint8_t mark) {
  ASSERT_TRUE(from.send(Datagram{to_id, 6112, 6112, {mark, 1, 2, 3}}).ok());
  std::string why;
  const auto got = to.receive_message(10s, &why);
  ASSERT_TRUE(got) << why;
  const auto* datagram = std::get_if<Datagram>(&*got);
  ASSERT_NE(datagram, nullptr) << to_string(*got);
  EXPECT_EQ(datagram->peer, from_id);
  EXPECT_EQ(datagram->payload, (std::vector<std::uint8_t>{mark, 1, 2, 3}));
}

// Two pairs made on the spot, A and B, and the relay's two files, which
// start out holding A.
struct Pairs {
  ScratchFolder folder;
  testing::CertificateFiles a;
  testing::CertificateFiles b;
  fs::path cert;
  fs::path key;

  Pairs() {
    fs::create_directories(folder.path() / "a");
    fs::create_directories(folder.path() / "b");
    a = testing::make_test_certificate(folder.path() / "a").value();
    b = testing::make_test_certificate(folder.path() / "b").value();
    cert = folder.path() / "cert.pem";
    key = folder.path() / "key.pem";
    fs::copy_file(a.certificate, cert);
    fs::copy_file(a.key, key);
  }

  void install(const testing::CertificateFiles& pair) {
    replace_file(cert, read_text(pair.certificate));
    replace_file(key, read_text(pair.key));
  }
};

// A wss relay on the pair's files, on a port of the system's choosing.
void start_relay(const Pairs& pairs, std::unique_ptr<RelayProcess>& relay, std::uint16_t& port) {
  auto started = RelayProcess::start({"--listen", "127.0.0.1:0", "--threads", "2", "--tls-cert",
                                      pairs.cert.string(), "--tls-key", pairs.key.string()});
  ASSERT_TRUE(started.ok()) << started.error();
  relay = std::move(started.value());
  const auto listening = relay->wait_listening();
  ASSERT_TRUE(listening.ok()) << listening.error();
  port = *listening;
}

TEST(RelayReload, ASighupServesTheNewCertificateToNewConnectionsAndKeepsEveryGame) {
  Pairs pairs;
  const std::string a_cert = read_text(pairs.a.certificate);
  const std::string b_cert = read_text(pairs.b.certificate);
  std::unique_ptr<RelayProcess> relay;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(start_relay(pairs, relay, port));
  EXPECT_EQ(testing::served_certificate(port).value(), a_cert);

  auto ann = TestClient::connect(port, {.trusted_certificate = pairs.a.certificate});
  ASSERT_TRUE(ann.ok()) << ann.error();
  ASSERT_EQ((*ann)->join("r", "ann").value(), 0);
  // Accepted now, its handshake done only after the reload.
  auto pending = testing::TlsProbe::connect(port);
  ASSERT_TRUE(pending.ok()) << pending.error();

  pairs.install(pairs.b);
  relay->send_signal(SIGHUP);
  ASSERT_TRUE(wait_for_output(*relay, "reloaded certificate " + pairs.cert.string() + ", valid until "))
      << relay->out();
  EXPECT_EQ(testing::served_certificate(port).value(), b_cert);
  EXPECT_EQ((*pending)->served_certificate().value(), a_cert);

  // The member from before the renewal plays on with one from after it.
  auto bob = TestClient::connect(port, {.trusted_certificate = pairs.b.certificate});
  ASSERT_TRUE(bob.ok()) << bob.error();
  ASSERT_EQ((*bob)->join("r", "bob").value(), 1);
  ASSERT_TRUE((*ann)->receive_message().has_value());  // PeerJoined 1
  ASSERT_TRUE((*bob)->receive_message().has_value());  // PeerJoined 0
  exchange(**ann, 0, **bob, 1, 1);
  exchange(**bob, 1, **ann, 0, 2);

  // A broken renewal: the log says why, and B stays.
  overwrite_file(pairs.cert, "-----BEGIN CERTIFICATE-----\nnot yet\n");
  relay->send_signal(SIGHUP);
  const std::string why = "reload failed, still serving the previous certificate: cannot load certificate " +
                          pairs.cert.string() + ": ";
  ASSERT_TRUE(wait_for_output(*relay, why)) << relay->out();
  EXPECT_EQ(testing::served_certificate(port).value(), b_cert);
  exchange(**ann, 0, **bob, 1, 3);
  exchange(**bob, 1, **ann, 0, 4);

  const auto metrics = testing::http_get(port, "/metrics", pairs.b.certificate);
  ASSERT_TRUE(metrics.ok()) << metrics.error();
  EXPECT_EQ(testing::metric_value(metrics->body, "corvessa_relay_tls_reloads_total{result=\"ok\"}"), 1u);
  EXPECT_EQ(testing::metric_value(metrics->body, "corvessa_relay_tls_reloads_total{result=\"failed\"}"), 1u);
  const auto expiry = testing::metric_value(metrics->body, "corvessa_relay_tls_certificate_expiry_timestamp_seconds");
  ASSERT_TRUE(expiry);
  EXPECT_GT(*expiry, 1'700'000'000u);

  relay->send_signal(SIGTERM);
  EXPECT_EQ(relay->wait_exit(), 0);
  relay->finish_output();
  const std::string out = relay->out();
  EXPECT_EQ(count_of(out, "received SIGHUP\n"), 2u) << out;
  EXPECT_EQ(count_of(out, " left room "), 2u) << "only at shutdown\n" << out;
  EXPECT_EQ(relay->err(), "");
}

// Every launcher refuses a certificate outside its validity: the relay never
// serves one, neither at start nor after a SIGHUP.
TEST(RelayReload, AnExpiredOrNotYetValidCertificateIsNeverPutInService) {
  Pairs pairs;
  const auto expired = testing::make_test_certificate(pairs.folder.path(), testing::EXPIRED, "expired");
  const auto early = testing::make_test_certificate(pairs.folder.path(), testing::NOT_YET_VALID, "early");
  ASSERT_TRUE(expired.ok() && early.ok());
  const struct {
    const testing::CertificateFiles& pair;
    std::string why;
  } refusals[] = {
      {*expired, ": it expired on 2020-06-01 12:00:00 UTC"},
      {*early, ": it is not valid before 2099-01-01 00:00:00 UTC"},
  };

  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.why);
    const auto finished = testing::run_relay({"--listen", "127.0.0.1:0", "--tls-cert", refusal.pair.certificate.string(),
                                              "--tls-key", refusal.pair.key.string()});
    ASSERT_TRUE(finished.ok()) << finished.error();
    EXPECT_EQ(finished->status, 1);
    EXPECT_EQ(finished->err,
              "corvessa-relay failed: cannot load certificate " + refusal.pair.certificate.string() + refusal.why + "\n");
    EXPECT_EQ(finished->out, "");
  }

  std::unique_ptr<RelayProcess> relay;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(start_relay(pairs, relay, port));
  const std::string a_cert = read_text(pairs.a.certificate);
  const auto metrics = [&] {
    const auto reply = testing::http_get(port, "/metrics", pairs.a.certificate);
    EXPECT_TRUE(reply.ok()) << reply.error();
    return reply.ok() ? reply->body : std::string();
  };
  const auto expiry = testing::metric_value(metrics(), "corvessa_relay_tls_certificate_expiry_timestamp_seconds");
  ASSERT_TRUE(expiry);
  std::uint64_t failed = 0;
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.why);
    pairs.install(refusal.pair);
    relay->send_signal(SIGHUP);
    ASSERT_TRUE(wait_for_output(*relay, "reload failed, still serving the previous certificate: cannot load "
                                        "certificate " + pairs.cert.string() + refusal.why + "\n"))
        << relay->out();
    ++failed;
    EXPECT_EQ(testing::served_certificate(port).value(), a_cert);
    const std::string text = metrics();
    EXPECT_EQ(testing::metric_value(text, "corvessa_relay_tls_reloads_total{result=\"ok\"}"), 0u);
    EXPECT_EQ(testing::metric_value(text, "corvessa_relay_tls_reloads_total{result=\"failed\"}"), failed);
    EXPECT_EQ(testing::metric_value(text, "corvessa_relay_tls_certificate_expiry_timestamp_seconds"), expiry);
  }
  EXPECT_EQ(relay->out().find("reloaded certificate"), std::string::npos) << relay->out();
  relay->send_signal(SIGTERM);
  EXPECT_EQ(relay->wait_exit(), 0);
}

// Bad input: signals by the thousand while the files flip between two pairs,
// by rename and in place, and new connections keep arriving. Nobody is
// cut, every datagram arrives, every handshake gets a whole pair, and the
// pair left in the files at the end is the one served.
TEST(RelayReload, ASighupStormWhileTheFilesChangeLosesNoMember) {
  Pairs pairs;
  const std::string a_cert = read_text(pairs.a.certificate);
  const std::string b_cert = read_text(pairs.b.certificate);
  std::unique_ptr<RelayProcess> relay;
  std::uint16_t port = 0;
  ASSERT_NO_FATAL_FAILURE(start_relay(pairs, relay, port));

  auto ann = TestClient::connect(port, {.trusted_certificate = pairs.a.certificate});
  auto bob = TestClient::connect(port, {.trusted_certificate = pairs.a.certificate});
  ASSERT_TRUE(ann.ok() && bob.ok());
  ASSERT_EQ((*ann)->join("r", "ann").value(), 0);
  ASSERT_EQ((*bob)->join("r", "bob").value(), 1);
  ASSERT_TRUE((*ann)->receive_message().has_value());  // PeerJoined 1
  ASSERT_TRUE((*bob)->receive_message().has_value());  // PeerJoined 0

  std::atomic<bool> stop{false};
  std::atomic<int> signals{0};
  std::thread signaller([&] {
    while (!stop) {
      relay->send_signal(SIGHUP);
      ++signals;
      std::this_thread::sleep_for(1ms);
    }
  });
  std::thread renewer([&] {
    for (int round = 0; !stop; ++round) {
      const auto& pair = round % 2 == 0 ? pairs.b : pairs.a;
      if (round % 4 < 2) {
        pairs.install(pair);
      } else {
        overwrite_file(pairs.cert, read_text(pair.certificate));
        overwrite_file(pairs.key, read_text(pair.key));
      }
      std::this_thread::sleep_for(7ms);
    }
  });

  const auto until = std::chrono::steady_clock::now() + 4s;
  int probes = 0;
  for (std::uint8_t mark = 0; std::chrono::steady_clock::now() < until; ++mark) {
    exchange(**ann, 0, **bob, 1, mark);
    exchange(**bob, 1, **ann, 0, mark);
    if (mark % 8 == 0) {
      const auto served = testing::served_certificate(port);
      ASSERT_TRUE(served.ok()) << served.error();
      EXPECT_TRUE(*served == a_cert || *served == b_cert);
      ++probes;
    }
    if (::testing::Test::HasFatalFailure()) break;
  }
  stop = true;
  signaller.join();
  renewer.join();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  // Settled on B: the next reload serves it.
  pairs.install(pairs.b);
  relay->send_signal(SIGHUP);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (testing::served_certificate(port).value() != b_cert && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(testing::served_certificate(port).value(), b_cert);
  exchange(**ann, 0, **bob, 1, 200);
  exchange(**bob, 1, **ann, 0, 201);

  const std::string out = relay->out();
  EXPECT_EQ(out.find(" left room "), std::string::npos) << out;
  EXPECT_EQ(out.find(" closed"), std::string::npos) << out;
  // A line per reload, not per signal: reloads are a second apart.
  EXPECT_LT(count_of(out, "received SIGHUP\n"), 12u) << signals << " signals\n" << out;
  EXPECT_GT(signals, 100);
  RecordProperty("signals", signals.load());
  RecordProperty("probes", probes);
}

}  // namespace
}  // namespace corvessa
