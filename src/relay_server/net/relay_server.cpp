// Start-up and shutdown of corvessa-relay (RelayServer::Impl): TLS loading,
// the listening socket, the signals, the network threads, and the orderly
// stop. Boost.Beast and Asio stay inside the network side, behind
// relay_server.hpp; what every connection shares, the Hub, is the core's and
// needs no Boost.
//
// Threading: one io_context run by N threads. Every connection lives on its
// own strand (with one thread, on the thread itself), so its socket, timers
// and session state are touched by one handler at a time without locks. What
// crosses connections is the room registry (Rooms, a registry mutex plus one
// mutex per room) and each connection's outgoing queue (Outbox, its own
// mutex). A strand per room would serialise a room's forwarding as well, but
// forwarding must reach into the receivers' queues, which live on other
// strands anyway; a short mutex per room does the same job with no extra hop
// per datagram.
#include "relay_server/net/relay_server.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include "relay_server/cluster/cluster_node.hpp"
#include "relay_server/core/hub.hpp"
#include "relay_server/core/metrics.hpp"
#include "relay_server/net/listener.hpp"
#include "relay_server/net/net_common.hpp"
#include "relay_server/net/tls_credentials.hpp"

namespace corvessa::relay_net {
namespace {

using relay_core::Hub;
using relay_core::LogDropCounters;
using relay_core::RelayConfig;
using relay_core::RelayLogLine;

const char* signal_name(int number) {
  switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    case SIGUSR2: return "SIGUSR2";
    default: return "a signal";
  }
}

}  // namespace

// ------------------------------------------------------------------ server

class RelayServer::Impl {
 public:
  Impl(RelayConfig config, RelayLogLine log, const LogDropCounters* log_drops, std::function<void()> on_hangup)
      : hub_(std::move(config), std::move(log), log_drops), on_hangup_(std::move(on_hangup)) {}

  ~Impl() { stop(); }

  Status start() {
    const RelayConfig& config = hub_.config;
    if (config.tls_cert && config.tls_key) {
      auto loaded = TlsCredentials::load(*config.tls_cert, *config.tls_key);
      if (!loaded) return loaded.failure();
      tls_ = std::move(loaded.value());
      hub_.metrics.tls_expires_at.store(tls_->expires_at(), std::memory_order_relaxed);
    }
    reloader_.emplace([this] { return tls_ ? tls_->reload() : Status{}; },
                      [this](const Status& outcome) { reloaded(outcome); });

    auto acceptor = bind(config.listen_host, config.listen_port);
    if (!acceptor) return acceptor.failure();
    error_code ec;
    const tcp::endpoint bound = acceptor->local_endpoint(ec);
    if (ec) return fail("cannot listen on " + endpoint_text(bound) + ": " + ec.message());
    port_ = bound.port();
    std::optional<tcp::acceptor> monitoring;
    tcp::endpoint monitoring_bound;
    if (config.metrics_host) {
      auto bound_monitoring = bind(*config.metrics_host, config.metrics_port);
      if (!bound_monitoring) return bound_monitoring.failure();
      monitoring_bound = bound_monitoring->local_endpoint(ec);
      if (ec) return fail("cannot listen on " + endpoint_text(monitoring_bound) + ": " + ec.message());
      metrics_port_ = monitoring_bound.port();
      monitoring.emplace(std::move(bound_monitoring.value()));
    }

    if (config.stop_on_signals) {
      signals_.emplace(ioc_, SIGINT, SIGTERM);
      signals_->async_wait([this](error_code wait_ec, int number) {
        if (wait_ec) return;
        hub_.log(std::string("received ") + signal_name(number));
        const std::lock_guard guard(lock_);
        stop_requested_ = true;
        changed_.notify_all();
      });
      hangups_.emplace(ioc_, SIGHUP);
      wait_for_hangup();
      drain_signals_.emplace(ioc_, SIGUSR2);
      wait_for_drain_signal();
    }

    // A node joins its cluster before it takes its first member, so every
    // join claims its seat there.
    if (config.cluster) {
      auto node = relay_cluster::ClusterNode::start(ioc_, hub_);
      if (!node) return node.failure();
      cluster_ = std::move(node.value());
    }

    listener_ = std::make_shared<Listener>(ioc_, std::move(acceptor.value()), hub_, tls_.get());
    listener_->run();
    if (monitoring) {
      monitoring_listener_ =
          std::make_shared<Listener>(ioc_, std::move(*monitoring), hub_, nullptr, ListenerKind::Monitoring);
      monitoring_listener_->run();
    }
    const std::size_t threads =
        config.threads != 0 ? config.threads : std::max<std::size_t>(1, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });

    hub_.log(std::string("listening on ") + (tls_ ? "wss://" : "ws://") + endpoint_text(bound));
    if (monitoring_listener_) hub_.log("serving /metrics on http://" + endpoint_text(monitoring_bound));
    return {};
  }

  std::uint16_t port() const { return port_; }
  std::uint16_t metrics_port() const { return metrics_port_; }

  void wait() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return stop_requested_ || stopped_; });
    if (stopped_) return;
    guard.unlock();
    stop();
  }

  void stop() {
    {
      std::unique_lock guard(lock_);
      if (stopping_) {
        changed_.wait(guard, [&] { return stopped_; });
        return;
      }
      stopping_ = true;
    }
    if (listener_) listener_->stop();
    if (monitoring_listener_) monitoring_listener_->stop();
    if (signals_) {
      net::post(ioc_, [this] {
        error_code ignored;
        signals_->cancel(ignored);
        hangups_->cancel(ignored);
        drain_signals_->cancel(ignored);
      });
    }
    auto connections = hub_.begin_stop();
    if (!threads_.empty()) {
      hub_.log("shutting down: closing " + std::to_string(connections.size()) + " connections");
    }
    for (const auto& connection : connections) connection->shut_down();
    // Holding them here would keep every one of them from ever finishing.
    connections.clear();
    // Each closing member cuts itself after the close grace; the extra second
    // only covers the scheduling of those last handlers.
    const bool all_closed =
        hub_.wait_until_idle(Clock::now() + hub_.config.close_grace + std::chrono::seconds(1));
    if (!all_closed) ioc_.stop();
    // Its heartbeat is the last work left on the io_context.
    if (cluster_) cluster_->stop();
    // With the listener, the signals and every connection gone, run() returns
    // on each thread by itself.
    for (auto& thread : threads_) thread.join();
    // The members have left, and the cluster has heard so; the seats they
    // freed are deleted from the store before the connection closes.
    cluster_.reset();
    // No signal handler can ask for a reload any more; one in progress
    // finishes first.
    reloader_.reset();
    const bool had_threads = !threads_.empty();
    threads_.clear();
    if (had_threads) hub_.log("stopped");
    const std::lock_guard guard(lock_);
    stopped_ = true;
    changed_.notify_all();
  }

  std::string metrics_text() const { return hub_.metrics_text(); }

  // Logged once, by the call that begins it; `cause` leads the line.
  void drain(const std::string& cause) {
    if (!hub_.begin_drain()) return;
    const auto members = hub_.metrics.peers.load(std::memory_order_relaxed);
    hub_.log(cause + "draining: no new members from now on; " + std::to_string(members) +
             " members stay until they leave");
  }

  // True when this asks for a reload of its own, false when it folds into
  // one already asked for.
  bool reload_tls() { return reloader_ && reloader_->request(); }

 private:
  // A listening socket on host:port (a host name is resolved, the first
  // address taken). Fails with "cannot listen on {}: {}".
  Result<tcp::acceptor> bind(const std::string& host, std::uint16_t port) {
    const std::string wanted =
        (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
    const auto cannot_listen = [&](const error_code& ec) {
      return fail("cannot listen on " + wanted + ": " + ec.message());
    };
    error_code ec;
    tcp::resolver resolver(ioc_);
    const auto results =
        resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return cannot_listen(ec);
    if (results.empty()) return cannot_listen(net::error::host_not_found);
    const tcp::endpoint endpoint = results.begin()->endpoint();

    tcp::acceptor acceptor(net::make_strand(ioc_));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) return cannot_listen(ec);
    return acceptor;
  }

  // SIGHUP, as often as it comes; the reloader folds a storm into few loads.
  void wait_for_hangup() {
    hangups_->async_wait([this](error_code ec, int number) {
      if (ec) return;
      if (on_hangup_) on_hangup_();
      // A storm of signals makes a line per reload, not one per signal.
      if (reload_tls()) hub_.log(std::string("received ") + signal_name(number));
      wait_for_hangup();
    });
  }

  // SIGUSR2, as often as it comes; only the first one drains.
  void wait_for_drain_signal() {
    drain_signals_->async_wait([this](error_code ec, int number) {
      if (ec) return;
      drain(std::string("received ") + signal_name(number) + ", ");
      wait_for_drain_signal();
    });
  }

  // On the reloader's thread.
  void reloaded(const Status& outcome) {
    if (!tls_) {
      hub_.log("nothing to reload: serving ws, without a certificate");
    } else if (outcome) {
      hub_.metrics.tls_reloads_ok.fetch_add(1, std::memory_order_relaxed);
      hub_.metrics.tls_expires_at.store(tls_->expires_at(), std::memory_order_relaxed);
      hub_.log("reloaded " + tls_->describe());
    } else {
      hub_.metrics.tls_reloads_failed.fetch_add(1, std::memory_order_relaxed);
      hub_.log("reload failed, still serving the previous certificate: " + outcome.error());
    }
  }

  // Destroyed in reverse: sessions still held by the io_context's handlers
  // unregister from the hub, so the hub is declared first and goes last.
  Hub hub_;
  const std::function<void()> on_hangup_;
  // wss only: the certificate and key new connections are served with. The
  // listener asks it for each connection, so it outlives the io_context.
  std::unique_ptr<TlsCredentials> tls_;
  net::io_context ioc_;
  // With --cluster; goes before the io_context, whose strand it uses.
  std::unique_ptr<relay_cluster::ClusterNode> cluster_;
  std::shared_ptr<Listener> listener_;
  std::shared_ptr<Listener> monitoring_listener_;
  std::optional<net::signal_set> signals_;
  std::optional<net::signal_set> hangups_;
  std::optional<net::signal_set> drain_signals_;
  // Declared after the TLS credentials, which it reloads.
  std::optional<TlsReloader> reloader_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
  std::uint16_t metrics_port_ = 0;

  std::mutex lock_;
  std::condition_variable changed_;
  bool stop_requested_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayServer::~RelayServer() = default;

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayConfig config, RelayLogLine log,
                                                        const LogDropCounters* log_drops,
                                                        std::function<void()> on_hangup) {
  auto impl = std::make_unique<Impl>(std::move(config), std::move(log), log_drops, std::move(on_hangup));
  if (auto started = impl->start(); !started) return started.failure();
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

std::uint16_t RelayServer::port() const { return impl_->port(); }

std::uint16_t RelayServer::metrics_port() const { return impl_->metrics_port(); }

void RelayServer::wait() { impl_->wait(); }

void RelayServer::stop() { impl_->stop(); }

std::string RelayServer::metrics_text() const { return impl_->metrics_text(); }

void RelayServer::reload_tls() { (void)impl_->reload_tls(); }

void RelayServer::drain() { impl_->drain(""); }

}  // namespace corvessa::relay_net
