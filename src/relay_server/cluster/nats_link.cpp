#include "relay_server/cluster/nats_link.hpp"

#include <nats/nats.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <utility>

namespace corvessa::relay_cluster {
namespace {

// How long a store request may wait for NATS's answer. A node that loses
// NATS notices it by itself within a few pings; this only bounds one join.
constexpr std::int64_t STORE_WAIT_MS = 2000;
// How long the destructor waits for libnats to finish the callbacks under way.
constexpr auto CALLBACKS_WAIT = std::chrono::seconds(5);

// The status's own text, and libnats' last error on this thread where it
// says more (without the "(file.c:123): " it starts with).
std::string status_text(natsStatus status) {
  std::string text = natsStatus_GetText(status);
  natsStatus last = NATS_OK;
  const char* detail = nats_GetLastError(&last);
  if (detail == nullptr) return text;
  std::string_view more(detail);
  if (more.starts_with("(")) {
    if (const auto end = more.find("): "); end != std::string_view::npos) more.remove_prefix(end + 3);
  }
  if (!more.empty() && more != text) text += ": " + std::string(more);
  return text;
}

bool unreachable(natsStatus status) {
  switch (status) {
    case NATS_TIMEOUT:
    case NATS_CONNECTION_CLOSED:
    case NATS_CONNECTION_DISCONNECTED:
    case NATS_NO_SERVER:
    case NATS_NO_RESPONDERS:
    case NATS_STALE_CONNECTION:
    case NATS_IO_ERROR:
    case NATS_NOT_PERMITTED:
      return true;
    default:
      return false;
  }
}

}  // namespace

// What libnats' callbacks reach. It lives until every one of them has
// finished: one count for a connection made (its closed callback comes
// last) and one per subscription (its completion callback comes last).
struct Inbox {
  std::mutex lock;
  std::condition_variable finished;
  int pending = 0;
  bool open = true;
  NatsLink::Events events;

  template <class F>
  void deliver(F&& f) {
    const std::lock_guard guard(lock);
    if (open) f(events);
  }
  void done() {
    const std::lock_guard guard(lock);
    --pending;
    finished.notify_all();
  }
};

namespace {

void on_message(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* inbox = static_cast<Inbox*>(closure);
  const auto* data = reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(msg));
  const auto size = static_cast<std::size_t>(natsMsg_GetDataLength(msg));
  inbox->deliver([&](NatsLink::Events& events) { events.message({data, size}); });
  natsMsg_Destroy(msg);
}
void on_subscription_complete(void* closure) { static_cast<Inbox*>(closure)->done(); }
void on_disconnected(natsConnection*, void* closure) {
  static_cast<Inbox*>(closure)->deliver([](NatsLink::Events& events) { events.disconnected(); });
}
void on_reconnected(natsConnection*, void* closure) {
  static_cast<Inbox*>(closure)->deliver([](NatsLink::Events& events) { events.reconnected(); });
}
void on_closed(natsConnection*, void* closure) { static_cast<Inbox*>(closure)->done(); }

// "user:password" on the file's first line; the file is the only place
// either is written.
Result<std::pair<std::string, std::string>> read_user_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return fail("cannot read " + path.string());
  if (!line.empty() && line.back() == '\r') line.pop_back();
  const auto colon = line.find(':');
  if (colon == std::string::npos || colon == 0) {
    return fail("cannot read " + path.string() + ": its first line must be user:password");
  }
  return std::pair{line.substr(0, colon), line.substr(colon + 1)};
}

}  // namespace

class NatsLink::Impl {
 public:
  ~Impl() {
    {
      const std::lock_guard guard(inbox_->lock);
      inbox_->open = false;
    }
    if (connection_ != nullptr) {
      // The last leaves a node said are on their way before it goes.
      if (connected()) natsConnection_FlushTimeout(connection_, 1000);
      natsConnection_Close(connection_);
    }
    bool all_done = false;
    {
      std::unique_lock guard(inbox_->lock);
      all_done = inbox_->finished.wait_for(guard, CALLBACKS_WAIT, [&] { return inbox_->pending == 0; });
    }
    for (auto& [subject, subscription] : subscriptions_) natsSubscription_Destroy(subscription);
    if (kv_ != nullptr) kvStore_Destroy(kv_);
    if (js_ != nullptr) jsCtx_Destroy(js_);
    if (connection_ != nullptr) natsConnection_Destroy(connection_);
    if (options_ != nullptr) natsOptions_Destroy(options_);
    // A callback libnats never finished may still hold the inbox: it is
    // left to the process rather than freed under that callback.
    if (!all_done) (void)inbox_.release();
  }

  Status connect(const relay_core::ClusterConfig& cluster, Events events) {
    inbox_->events = std::move(events);
    std::string servers_text;
    std::vector<const char*> servers;
    for (const auto& server : cluster.servers) {
      servers.push_back(server.c_str());
      servers_text += (servers_text.empty() ? "" : ",") + server;
    }
    const auto cannot_reach = [&](natsStatus status) {
      return fail("cannot reach the cluster at " + servers_text + ": " + status_text(status));
    };
    natsStatus s = natsOptions_Create(&options_);
    if (s != NATS_OK) return cannot_reach(s);
    const std::string name = "corvessa-relay " + cluster.node;
    s = natsOptions_SetServers(options_, servers.data(), static_cast<int>(servers.size()));
    if (s == NATS_OK) s = natsOptions_SetName(options_, name.c_str());
    // A node hears only the others: its own messages are its own news already.
    if (s == NATS_OK) s = natsOptions_SetNoEcho(options_, true);
    // One pool of delivery threads instead of a thread per room followed;
    // each subscription keeps its order.
    if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(options_, true);
    // A datagram for another node goes out in the publishing call, not when
    // the client's flusher thread next wakes: a game's traffic is latency
    // first, and the thread hand-off is most of what a node adds to it.
    if (s == NATS_OK) s = natsOptions_SetSendAsap(options_, true);
    // Lost, the node keeps trying for as long as it runs; a server that
    // stops answering is noticed within a few seconds by its pings.
    if (s == NATS_OK) s = natsOptions_SetMaxReconnect(options_, -1);
    if (s == NATS_OK) s = natsOptions_SetReconnectWait(options_, 500);
    if (s == NATS_OK) s = natsOptions_SetPingInterval(options_, 1000);
    if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(options_, 2);
    if (s == NATS_OK) s = natsOptions_SetTimeout(options_, 2000);
    if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(options_, on_disconnected, inbox_.get());
    if (s == NATS_OK) s = natsOptions_SetReconnectedCB(options_, on_reconnected, inbox_.get());
    if (s == NATS_OK) s = natsOptions_SetClosedCB(options_, on_closed, inbox_.get());
    if (s != NATS_OK) return cannot_reach(s);
    if (cluster.ca) {
      s = natsOptions_SetSecure(options_, true);
      if (s == NATS_OK) s = natsOptions_LoadCATrustedCertificates(options_, cluster.ca->c_str());
      if (s != NATS_OK) return fail("cannot read " + cluster.ca->string() + ": " + status_text(s));
    }
    if (cluster.cert && cluster.key) {
      s = natsOptions_LoadCertificatesChain(options_, cluster.cert->c_str(), cluster.key->c_str());
      if (s != NATS_OK) return fail("cannot read " + cluster.cert->string() + ": " + status_text(s));
    }
    if (cluster.creds) {
      s = natsOptions_SetUserCredentialsFromFiles(options_, cluster.creds->c_str(), nullptr);
      if (s != NATS_OK) return fail("cannot read " + cluster.creds->string() + ": " + status_text(s));
    }
    if (cluster.user_file) {
      auto user = read_user_file(*cluster.user_file);
      if (!user) return user.failure();
      s = natsOptions_SetUserInfo(options_, user->first.c_str(), user->second.c_str());
      if (s != NATS_OK) return cannot_reach(s);
    }
    s = natsConnection_Connect(&connection_, options_);
    if (s != NATS_OK) {
      connection_ = nullptr;
      return cannot_reach(s);
    }
    {
      const std::lock_guard guard(inbox_->lock);
      ++inbox_->pending;  // for the closed callback, which comes once the connection is closed
    }

    jsOptions js_options;
    jsOptions_Init(&js_options);
    js_options.Wait = STORE_WAIT_MS;
    s = natsConnection_JetStream(&js_, connection_, &js_options);
    if (s == NATS_OK) s = js_KeyValue(&kv_, js_, std::string(SEATS_BUCKET).c_str());
    if (s == NATS_NOT_FOUND) {
      // The first node makes it; nodes making it at once make the same one,
      // or, told other copy counts, one of them does and the others open it.
      kvConfig config;
      kvConfig_Init(&config);
      const std::string bucket(SEATS_BUCKET);
      config.Bucket = bucket.c_str();
      config.History = 1;
      config.StorageType = js_FileStorage;
      config.Replicas = cluster.seats_replicas;
      s = js_CreateKeyValue(&kv_, js_, &config);
      if (s != NATS_OK && js_KeyValue(&kv_, js_, bucket.c_str()) == NATS_OK) s = NATS_OK;
    }
    if (s != NATS_OK) return fail("cannot open the seats store: " + status_text(s));
    kvStatus* status = nullptr;
    if (kvStore_Status(&status, kv_) == NATS_OK) {
      seats_replicas_ = static_cast<int>(kvStatus_Replicas(status));
      kvStatus_Destroy(status);
    }
    return {};
  }

  int seats_replicas() const { return seats_replicas_; }

  bool publish(const std::string& subject, std::span<const std::uint8_t> data) {
    return natsConnection_Publish(connection_, subject.c_str(), data.data(), static_cast<int>(data.size())) ==
           NATS_OK;
  }

  bool subscribe(const std::string& subject) {
    const std::lock_guard guard(subscriptions_lock_);
    if (subscriptions_.contains(subject)) return true;
    natsSubscription* subscription = nullptr;
    if (natsConnection_Subscribe(&subscription, connection_, subject.c_str(), on_message, inbox_.get()) != NATS_OK) {
      return false;
    }
    {
      const std::lock_guard inbox(inbox_->lock);
      ++inbox_->pending;
    }
    if (natsSubscription_SetOnCompleteCB(subscription, on_subscription_complete, inbox_.get()) != NATS_OK) {
      inbox_->done();
    }
    subscriptions_.emplace(subject, subscription);
    return true;
  }

  void unsubscribe(const std::string& subject) {
    const std::lock_guard guard(subscriptions_lock_);
    const auto it = subscriptions_.find(subject);
    if (it == subscriptions_.end()) return;
    natsSubscription_Unsubscribe(it->second);
    natsSubscription_Destroy(it->second);
    subscriptions_.erase(it);
  }

  bool connected() const { return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED; }

  Created kv_create(const std::string& key, std::string_view value) {
    std::uint64_t revision = 0;
    const natsStatus s = kvStore_Create(&revision, kv_, key.c_str(), value.data(), static_cast<int>(value.size()));
    if (s == NATS_OK) return Created::Ok;
    return unreachable(s) ? Created::Unreachable : Created::Taken;
  }

  Result<std::optional<std::string>> kv_get(const std::string& key) {
    kvEntry* entry = nullptr;
    const natsStatus s = kvStore_Get(&entry, kv_, key.c_str());
    if (s == NATS_NOT_FOUND) return std::optional<std::string>{};
    if (s != NATS_OK) return fail(status_text(s));
    std::string value(static_cast<const char*>(kvEntry_Value(entry)), static_cast<std::size_t>(kvEntry_ValueLen(entry)));
    kvEntry_Destroy(entry);
    return std::optional<std::string>(std::move(value));
  }

  bool kv_delete(const std::string& key) { return kvStore_Delete(kv_, key.c_str()) == NATS_OK; }

  Result<std::vector<std::string>> kv_keys() {
    kvKeysList list{};
    const natsStatus s = kvStore_Keys(&list, kv_, nullptr);
    if (s == NATS_NOT_FOUND) return std::vector<std::string>{};
    if (s != NATS_OK) return fail(status_text(s));
    std::vector<std::string> keys(list.Keys, list.Keys + list.Count);
    kvKeysList_Destroy(&list);
    return keys;
  }

 private:
  std::unique_ptr<Inbox> inbox_ = std::make_unique<Inbox>();
  natsOptions* options_ = nullptr;
  natsConnection* connection_ = nullptr;
  jsCtx* js_ = nullptr;
  kvStore* kv_ = nullptr;
  int seats_replicas_ = 0;
  std::mutex subscriptions_lock_;
  std::map<std::string, natsSubscription*> subscriptions_;
};

Result<std::unique_ptr<NatsLink>> NatsLink::connect(const relay_core::ClusterConfig& cluster, Events events) {
  auto impl = std::make_unique<Impl>();
  if (auto connected = impl->connect(cluster, std::move(events)); !connected) return connected.failure();
  return std::unique_ptr<NatsLink>(new NatsLink(std::move(impl)));
}

NatsLink::NatsLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NatsLink::~NatsLink() = default;

bool NatsLink::publish(const std::string& subject, std::span<const std::uint8_t> data) {
  return impl_->publish(subject, data);
}
bool NatsLink::subscribe(const std::string& subject) { return impl_->subscribe(subject); }
void NatsLink::unsubscribe(const std::string& subject) { impl_->unsubscribe(subject); }
bool NatsLink::connected() const { return impl_->connected(); }
int NatsLink::seats_replicas() const { return impl_->seats_replicas(); }
NatsLink::Created NatsLink::kv_create(const std::string& key, std::string_view value) {
  return impl_->kv_create(key, value);
}
Result<std::optional<std::string>> NatsLink::kv_get(const std::string& key) { return impl_->kv_get(key); }
bool NatsLink::kv_delete(const std::string& key) { return impl_->kv_delete(key); }
Result<std::vector<std::string>> NatsLink::kv_keys() { return impl_->kv_keys(); }

}  // namespace corvessa::relay_cluster
