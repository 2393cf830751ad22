/*
 * Builds the state the connections share and keeps the list of live ones for shutdown. The list
 * holds weak pointers, so being tracked keeps no connection alive. begin_stop closes the list to
 * newcomers and returns those alive; wait_until_idle then sleeps until untrack has removed the
 * last.
 */
#include "relay_server/core/hub.hpp"

#include <utility>

namespace corvessa::relay_core {

// The parameter is moved from first, so the later members read this->config, which is declared
// before them and so already set.
Hub::Hub(RelayConfig config, RelayLogLine log, const LogDropCounters* log_drops)
    : config(std::move(config)),
      outboxes(metrics, static_cast<std::size_t>(this->config.max_queued_bytes)),
      rooms(this->config.max_rooms, metrics, this->config.max_seats_per_address),
      limits(this->config.max_connections, this->config.max_connections_per_address,
             this->config.connection_rate_per_address, this->config.max_answered_refusals),
      log_(std::move(log)),
      log_drops_(log_drops) {}

void Hub::log(std::string_view line) const {
  if (log_) log_(line);
}

std::string Hub::metrics_text() const {
  const auto process = process_.sample();
  return render_metrics(metrics, log_drops_, process ? &*process : nullptr);
}

bool Hub::track(const std::shared_ptr<Connection>& connection) {
  const std::lock_guard guard(lock_);
  if (stopping_) return false;
  live_.emplace(connection.get(), connection);
  return true;
}

bool Hub::hand_over(Connection* from, const std::shared_ptr<Connection>& to) {
  const std::lock_guard guard(lock_);
  if (stopping_) return false;
  live_.erase(from);
  live_.emplace(to.get(), to);
  return true;
}

void Hub::untrack(Connection* connection) {
  const std::lock_guard guard(lock_);
  // A request that was handed over is no longer listed, so its own untrack removes nothing and
  // wakes nobody.
  if (live_.erase(connection) != 0 && live_.empty()) idle_.notify_all();
}

bool Hub::begin_drain() { return metrics.draining.exchange(1, std::memory_order_relaxed) == 0; }

bool Hub::draining() const { return metrics.draining.load(std::memory_order_relaxed) != 0; }

std::vector<std::shared_ptr<Connection>> Hub::begin_stop() {
  const std::lock_guard guard(lock_);
  stopping_ = true;
  std::vector<std::shared_ptr<Connection>> alive;
  for (auto& [raw, weak] : live_) {
    // The caller gets owning pointers and must drop them before waiting, or those connections
    // cannot reach their destructors and untrack.
    if (auto connection = weak.lock()) alive.push_back(std::move(connection));
  }
  return alive;
}

bool Hub::wait_until_idle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock guard(lock_);
  return idle_.wait_until(guard, deadline, [&] { return live_.empty(); });
}

}  // namespace corvessa::relay_core
