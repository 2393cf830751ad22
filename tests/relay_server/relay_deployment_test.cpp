// The relay in-process as operators deploy it: behind a trusted reverse
// proxy, with monitoring on a port of its own, and refusing connections
// whose clients are too slow to take the answer.
#include <gtest/gtest.h>

#include "relay_server/relay_server_fixture.hpp"

namespace corvessa::relay_test {
namespace {

const std::string REFUSED_PER_ADDRESS =
    "corvessa_relay_connections_refused_total{reason=\"max_connections_per_address\"}";
const std::string REFUSED_TOTAL = "corvessa_relay_connections_refused_total{reason=\"max_connections\"}";

std::string request(const std::string& path, const std::optional<std::string>& forwarded_for, bool close) {
  std::string text = "GET " + path + " HTTP/1.1\r\nHost: relay\r\n";
  if (forwarded_for) text += "X-Forwarded-For: " + *forwarded_for + "\r\n";
  if (close) text += "Connection: close\r\n";
  return text + "\r\n";
}

// Only a trusted proxy's X-Forwarded-For decides who a connection is from:
// with one connection per client, each step either holds a connection open
// (served, keep-alive) or asks once and is answered.
TEST_F(RelayServerTest, ATrustedProxysConnectionsCountAsTheClientsItForwards) {
  RelayConfig config = test_config();
  config.max_connections_per_address = 1;
  config.trusted_proxies = relay_core::parse_ip_networks("127.0.0.1/32").value();
  start(config);
  struct Step {
    std::string from;
    std::optional<std::string> forwarded_for;
    bool hold;       // keep it open, served
    int status = 0;  // or ask once and expect this
    std::string why;
  };
  const Step steps[] = {
      {"127.0.0.1", "198.51.100.1", true, 0, "a forwarded client's first connection"},
      {"127.0.0.1", "198.51.100.1", false, 503, "the same client again, through the proxy"},
      {"127.0.0.1", "203.0.113.9, 198.51.100.1", false, 503, "the client's own entries count for nothing"},
      {"127.0.0.1", "198.51.100.1, 198.51.100.2", false, 200, "the right-most entry is the client"},
      {"127.0.0.1", "198.51.100.3", true, 0, "another forwarded client"},
      {"127.0.0.2", "198.51.100.4", true, 0, "from an untrusted peer the header is ignored..."},
      {"127.0.0.2", "198.51.100.5", false, 503, "...and the peer is the client"},
      {"127.0.0.1", "not an address", true, 0, "a malformed header counts as the proxy itself"},
      {"127.0.0.1", std::nullopt, false, 503, "so does a missing one"},
      {"127.0.0.1", "198.51.100.6", false, 200, "and other forwarded clients are still served"},
  };
  std::vector<std::unique_ptr<testing::RawConnection>> held;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.why);
    auto connection = testing::RawConnection::connect(server_->port(), from(step.from));
    ASSERT_TRUE(connection.ok()) << connection.error();
    ASSERT_TRUE((*connection)->send(request("/healthz", step.forwarded_for, !step.hold)).ok());
    if (step.hold) {
      const auto answer = (*connection)->read_until("\r\n\r\nok");
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *answer;
      held.push_back(std::move(connection.value()));
    } else {
      const auto answer = (*connection)->read_to_end();
      ASSERT_TRUE(answer.ok()) << answer.error();
      EXPECT_EQ(answer->rfind("HTTP/1.1 " + std::to_string(step.status) + " ", 0), 0u) << *answer;
    }
  }
  EXPECT_EQ(testing::metric_value(server_->metrics_text(), REFUSED_PER_ADDRESS), 4u);

  // A connection the proxy keeps open may carry the requests of different
  // clients; each is admitted as its own, and one asking again on its
  // connection does not count against itself.
  auto shared = testing::RawConnection::connect(server_->port());
  ASSERT_TRUE(shared.ok()) << shared.error();
  for (const std::string client : {"198.51.100.7", "198.51.100.7", "198.51.100.8"}) {
    ASSERT_TRUE((*shared)->send(request("/healthz", client, false)).ok());
    const auto answer = (*shared)->read_until("\r\n\r\nok");
    ASSERT_TRUE(answer.ok()) << client << ": " << answer.error();
  }
  // ...and the client it was last asked for holds its seat.
  const auto busy = testing::RawConnection::connect(server_->port());
  ASSERT_TRUE(busy.ok()) << busy.error();
  ASSERT_TRUE((*busy)->send(request("/healthz", "198.51.100.8", true)).ok());
  const auto refused = (*busy)->read_to_end();
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->rfind("HTTP/1.1 503 ", 0), 0u) << *refused;
  EXPECT_NE(refused->find("too many connections from your address"), std::string::npos) << *refused;
}

// The rate of new connections, and the log line that says it is exceeded,
// are the forwarded client's too.
TEST_F(RelayServerTest, TheConnectionRateAndItsLogLineAreTheForwardedClients) {
  RelayConfig config = test_config();
  config.connection_rate_per_address = 2;
  config.trusted_proxies = relay_core::parse_ip_networks("127.0.0.0/8").value();
  start(config);
  std::vector<int> statuses;
  for (const std::string client : {"2001:db8:7:7::1", "2001:db8:7:7::2", "2001:db8:7:7::3", "198.51.100.1"}) {
    auto connection = testing::RawConnection::connect(server_->port(), from("127.0.0.2"));
    ASSERT_TRUE(connection.ok()) << connection.error();
    ASSERT_TRUE((*connection)->send(request("/healthz", client, true)).ok());
    const auto answer = (*connection)->read_to_end();
    ASSERT_TRUE(answer.ok()) << answer.error();
    statuses.push_back(std::stoi(answer->substr(9, 3)));
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 429, 200}));
  EXPECT_TRUE(logged("refusing new connections from 2001:db8:7:7::/64: more than 2 a minute")) << log_text();
}

// ------------------------------------------------------------------ the monitoring port

TEST_F(RelayServerTest, TheMonitoringPortAnswersWhenThePublicOneIsFullAndKeepsMetricsOffIt) {
  RelayConfig config = test_config();
  config.max_connections = 2;
  config.metrics_host = "127.0.0.1";
  config.metrics_port = 0;
  start(config);
  const auto metrics_port = server_->metrics_port();
  ASSERT_NE(metrics_port, 0);
  EXPECT_TRUE(logged("serving /metrics on http://127.0.0.1:" + std::to_string(metrics_port))) << log_text();

  // The public port: /healthz for load balancers, no /metrics.
  const auto public_metrics = testing::http_get(server_->port(), "/metrics");
  ASSERT_TRUE(public_metrics.ok()) << public_metrics.error();
  EXPECT_EQ(public_metrics->status, 404);
  const auto public_health = testing::http_get(server_->port(), "/healthz");
  ASSERT_TRUE(public_health.ok()) << public_health.error();
  EXPECT_EQ(public_health->status, 200);
  // The monitoring port: both, and never a member.
  const auto health = testing::http_get(metrics_port, "/healthz");
  ASSERT_TRUE(health.ok()) << health.error();
  EXPECT_EQ(health->status, 200);
  EXPECT_FALSE(TestClient::connect(metrics_port).ok());

  // The public port full: its own requests are refused, the scrape is not,
  // and it shows the refusals.
  auto [ann, bob] = ann_and_bob();
  ASSERT_TRUE(ann && bob);
  const auto refused = testing::http_get(server_->port(), "/healthz");
  ASSERT_TRUE(refused.ok()) << refused.error();
  EXPECT_EQ(refused->status, 503);
  const auto scrape = testing::http_get(metrics_port, "/metrics");
  ASSERT_TRUE(scrape.ok()) << scrape.error();
  EXPECT_EQ(scrape->status, 200);
  EXPECT_EQ(testing::metric_value(scrape->body, REFUSED_TOTAL), 1u);
  EXPECT_EQ(testing::metric_value(scrape->body, "corvessa_relay_peers"), 2u);

  // Its own few slots: eight held, a ninth is closed unanswered, and the
  // members never noticed any of it.
  std::vector<std::unique_ptr<testing::RawConnection>> held;
  for (int i = 0; i < 8; ++i) {
    auto idle = testing::RawConnection::connect(metrics_port);
    ASSERT_TRUE(idle.ok()) << idle.error();
    held.push_back(std::move(idle.value()));
  }
  auto ninth = testing::RawConnection::connect(metrics_port);
  ASSERT_TRUE(ninth.ok()) << ninth.error();
  const auto nothing = (*ninth)->read_to_end();
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  EXPECT_EQ(*nothing, "");
  ASSERT_TRUE(ann->send(Datagram{1, 6112, 6112, {5}}).ok());
  expect_message(*bob, Datagram{0, 6112, 6112, {5}});
  held.pop_back();
  std::optional<int> status;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (status != 200 && std::chrono::steady_clock::now() < deadline) {
    const auto again = testing::http_get(metrics_port, "/metrics");
    status = again.ok() ? std::optional<int>(again->status) : std::nullopt;
    if (status != 200) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, 200) << "a slot given back is not taken up again";
}

// ------------------------------------------------------------------ refused connections that linger

// One answer slot, held by a refused connection whose client never sends
// its request, or never reads the answer: after the refusal limit (2 s) the
// relay cuts it, and the next refused connection is answered again.
TEST_F(RelayServerTest, ARefusedConnectionThatLingersLosesItsAnswerSlotWithinTheRefusalLimit) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss: a client that never reads the answer" : "ws: a client that never sends a request");
    ScratchFolder folder;
    RelayConfig config = test_config();
    std::optional<std::filesystem::path> certificate;
    if (tls) {
      const auto files = testing::make_test_certificate(folder.path());
      ASSERT_TRUE(files.ok()) << files.error();
      config.tls_cert = files->certificate;
      config.tls_key = files->key;
      certificate = files->certificate;
    }
    config.max_connections = 1;
    config.max_answered_refusals = 1;
    // Far longer than any wait below: only the refusal limit can end them.
    config.request_limit = 120s;
    start(config);
    auto seated = testing::TlsProbe::connect(server_->port());  // holds the one seat, silent
    ASSERT_TRUE(seated.ok()) << seated.error();
    const auto began = std::chrono::steady_clock::now();
    std::unique_ptr<testing::RawConnection> silent;
    std::unique_ptr<testing::TlsProbe> deaf;
    if (tls) {
      auto probe = testing::TlsProbe::connect(server_->port());
      ASSERT_TRUE(probe.ok()) << probe.error();
      ASSERT_TRUE((*probe)->send(request("/healthz", std::nullopt, true)).ok());
      deaf = std::move(probe.value());
    } else {
      auto raw = testing::RawConnection::connect(server_->port());
      ASSERT_TRUE(raw.ok()) << raw.error();
      silent = std::move(raw.value());
    }
    // It holds the slot: the next refused connection is closed unanswered...
    const auto refusals = [&] { return testing::metric_value(server_->metrics_text(), REFUSED_TOTAL).value_or(0); };
    auto unanswered = testing::RawConnection::connect(server_->port());
    ASSERT_TRUE(unanswered.ok()) << unanswered.error();
    const auto nothing = (*unanswered)->read_to_end();
    ASSERT_TRUE(nothing.ok()) << nothing.error();
    EXPECT_EQ(*nothing, "");
    EXPECT_EQ(refusals(), 2u);
    // ...until the limit has cut it.
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (status != 503 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      testing::ClientOptions options;
      options.trusted_certificate = certificate;
      const auto reply = testing::http_get(server_->port(), "/healthz", options);
      status = reply.ok() ? std::optional<int>(reply->status) : std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(status, 503) << "the slot was still held after " << seconds << " s";
    std::printf("%s: the lingering refusal's slot was free again after %.1f s\n", tls ? "wss" : "ws", seconds);
    if (silent) {
      const auto cut = silent->read_to_end(60s);
      EXPECT_TRUE(cut.ok()) << cut.error();
    }
    server_->stop();
    server_.reset();
  }
}

}  // namespace
}  // namespace corvessa::relay_test
