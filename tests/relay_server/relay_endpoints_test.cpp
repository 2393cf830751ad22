// The relay in-process: its HTTP endpoints, its metrics, and the same over
// wss, certificate reloads included.
#include <gtest/gtest.h>

#include "relay_server/relay_server_fixture.hpp"

namespace corvessa::relay_test {
namespace {

// ------------------------------------------------------------------ HTTP

TEST_F(RelayServerTest, HealthMetricsAndNotFound) {
  start();
  struct Case {
    std::string target;
    int status;
    std::string body_start;
  };
  // The query string plays no part in matching, but the rest of the path must match exactly: a
  // trailing slash or a longer name such as /metrics.txt gets the 404.
  const std::vector<Case> cases = {
      {"/healthz", 200, "ok"},
      {"/healthz?probe=1", 200, "ok"},
      {"/metrics", 200, "# HELP corvessa_relay_connections"},
      {"/", 404, "not found"},
      {"/healthz/", 404, "not found"},
      {"/metrics.txt", 404, "not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = testing::http_get(server_->port(), c.target);
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(reply->status, c.status);
    // Only the start is compared, since the metrics body is long and varies from run to run; a
    // body shorter than the expected start compares unequal and fails.
    EXPECT_EQ(reply->body.compare(0, c.body_start.size(), c.body_start), 0) << reply->body;
    if (c.target == "/healthz") {
      EXPECT_EQ(reply->body, "ok");
    }
  }
  const auto metrics = testing::http_get(server_->port(), "/metrics");
  ASSERT_TRUE(metrics.ok());
  EXPECT_EQ(metrics->content_type, "text/plain; version=0.0.4; charset=utf-8");
}

TEST_F(RelayServerTest, AWebSocketUpgradeOnAnyPathOpensARelayConnection) {
  start();
  for (const std::string target : {"/", "/relay", "/any/path?room=x"}) {
    auto client = connect(ClientOptions{target, std::nullopt});
    ASSERT_TRUE(client);
    // Each target gets a room of its own, so id 0 is due every time. In a shared room the previous
    // client's leave might not be handled yet, and this one could get id 1.
    const auto id = client->join("room" + target, "p");
    ASSERT_TRUE(id.ok()) << target << ": " << id.error();
    EXPECT_EQ(*id, 0);
  }
}

TEST_F(RelayServerTest, MetricsTellOfTheProcessAndTheVersionAndPassPromtool) {
  start();
  const std::string text = metrics();
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Reads a sample without labels. The newline before the name skips the HELP and TYPE lines,
  // where the name follows other words, and the space after it rules out longer names. The value
  // starts past both: for process_open_fds, 16 characters, that is 18 after the match.
  const auto number = [&](const std::string& name) -> double {
    const auto at = text.find("\n" + name + " ");
    if (at == std::string::npos) {
      ADD_FAILURE() << name << " missing from\n" << text;
      // An ASSERT cannot be used in a lambda that returns a double, so the failure is recorded and
      // -1 makes the lower bounds below fail too.
      return -1;
    }
    return std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GE(number("process_cpu_seconds_total"), 0.0);
  EXPECT_GT(number("process_resident_memory_bytes"), 1e6);
  EXPECT_GE(number("process_open_fds"), 3.0);
  EXPECT_GE(number("process_max_fds"), number("process_open_fds"));
  // The relay runs inside the test process, which may have run other tests for a while already,
  // hence the wide tolerance.
  EXPECT_NEAR(number("process_start_time_seconds"), now, 3600.0);
  EXPECT_NE(text.find("\ncorvessa_relay_build_info{version=\"0."), std::string::npos) << text;

  // Prometheus's own checker, where it is installed (scripts/install-deps.sh
  // puts it on every test machine).
  if (!std::filesystem::exists("/usr/bin/promtool")) GTEST_SKIP() << "no promtool";
  ScratchFolder folder;
  const auto body = folder.path() / "metrics.txt";
  // The unnamed stream is closed at the end of this statement, so the whole text is on disk before
  // promtool reads it.
  std::ofstream(body) << text;
  const auto said = folder.path() / "promtool.txt";
  const int status = std::system(("/usr/bin/promtool check metrics < " + body.string() + " > " + said.string() +
                                  " 2>&1").c_str());
  EXPECT_EQ(status, 0) << read_text(said);
  // Anything promtool prints, on either stream, fails the test, even if it exits with 0.
  EXPECT_EQ(read_text(said), "") << text;
}

// ------------------------------------------------------------------ TLS

TEST_F(RelayServerTest, WssCarriesTheSameProtocolAndTheSameEndpoints) {
  ScratchFolder folder;
  const auto files = testing::make_test_certificate(folder.path());
  ASSERT_TRUE(files.ok()) << files.error();
  RelayConfig config = test_config();
  config.tls_cert = files->certificate;
  config.tls_key = files->key;
  start(config);
  EXPECT_TRUE(logged("listening on wss://127.0.0.1:" + std::to_string(server_->port())));

  const ClientOptions tls{"/", files->certificate};
  auto a = connect(tls);
  auto b = connect(tls);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->join("secure", "a").value(), 0);
  ASSERT_EQ(b->join("secure", "b").value(), 1);
  expect_message(*b, PeerJoined{0, "a"});
  expect_message(*a, PeerJoined{1, "b"});
  // The peer field names the destination on the way in and the sender on the way out: b addresses
  // everyone, and a sees 1, the id of b.
  ASSERT_TRUE(b->send(Datagram{EVERY_PEER, 6112, 6112, {1, 2, 3}}).ok());
  expect_message(*a, Datagram{1, 6112, 6112, {1, 2, 3}});

  const auto health = testing::http_get(server_->port(), "/healthz", files->certificate);
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->body, "ok");
  // Plain WebSocket on a wss relay gets nowhere.
  EXPECT_FALSE(TestClient::connect(server_->port()).ok());

  // Stopping runs on its own thread so that both clients can read their close while it is under
  // way. The thread must be joined before the test returns, or its destructor ends the process.
  std::thread stopping([&] { server_->stop(); });
  expect_close(*a, CLOSE_GOING_AWAY);
  expect_close(*b, CLOSE_GOING_AWAY);
  stopping.join();
}

TEST_F(RelayServerTest, AReloadServesNewConnectionsTheNewPairAndCountsIt) {
  ScratchFolder folder;
  std::filesystem::create_directories(folder.path() / "b");
  const auto a = testing::make_test_certificate(folder.path());
  const auto b = testing::make_test_certificate(folder.path() / "b");
  ASSERT_TRUE(a.ok() && b.ok());
  RelayConfig config = test_config();
  config.tls_cert = a->certificate;
  config.tls_key = a->key;
  start(config);
  auto before = connect(ClientOptions{"/", a->certificate});
  ASSERT_TRUE(before);
  ASSERT_EQ(before->join("secure", "before").value(), 0);

  // The reload takes no paths, so the new pair goes over the configured files. Both are replaced
  // before the reload, as a certificate with the other pair's key would not match.
  std::filesystem::copy_file(b->certificate, a->certificate, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(b->key, a->key, std::filesystem::copy_options::overwrite_existing);
  server_->reload_tls();
  ASSERT_TRUE(logged_starting("reloaded certificate " + a->certificate.string() + ", valid until "));
  EXPECT_EQ(testing::served_certificate(server_->port()).value(), read_text(b->certificate));
  const auto metrics = testing::http_get(server_->port(), "/metrics", b->certificate);
  ASSERT_TRUE(metrics.ok()) << metrics.error();
  EXPECT_EQ(testing::metric_value(metrics->body, "corvessa_relay_tls_reloads_total{result=\"ok\"}"), 1u);
  auto after = connect(ClientOptions{"/", b->certificate});
  ASSERT_TRUE(after);
  // Id 1, not 0, shows that the member from before the reload still holds its seat; it then hears
  // of the newcomer over its old connection.
  ASSERT_EQ(after->join("secure", "after").value(), 1);
  expect_message(*before, PeerJoined{1, "after"});
}

TEST_F(RelayServerTest, AWsRelayHasNothingToReloadAndSaysSo) {
  start();
  server_->reload_tls();
  EXPECT_TRUE(logged("nothing to reload: serving ws, without a certificate"));
  const std::string text = metrics();
  // Both counters are present at zero without TLS; a missing one would not compare equal to 0.
  EXPECT_EQ(testing::metric_value(text, "corvessa_relay_tls_reloads_total{result=\"ok\"}"), 0u);
  EXPECT_EQ(testing::metric_value(text, "corvessa_relay_tls_reloads_total{result=\"failed\"}"), 0u);
  EXPECT_EQ(text.find("corvessa_relay_tls_certificate_expiry"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvessa::relay_test
