// ws:// — the WebSocket stream straight on TCP.
#include "relay_link/websocket_transport.hpp"

namespace corvessa {

// The TCP connection must stand before the upgrade runs over it; a failure of either step goes
// back unchanged, and the local unique_ptr then destroys the unfinished transport.
boost::asio::awaitable<Result<std::unique_ptr<Transport>>> open_plain(LinkStrand strand, const RelayUrl& url,
                                                                       const LinkSettings& settings) {
  // Null stands where open_tls passes its shared TLS context.
  auto transport = std::make_unique<WebSocketTransport<beast::tcp_stream>>(nullptr, strand);
  if (auto connected = co_await connect_tcp(transport->ws().next_layer(), url, settings); !connected) {
    co_return connected.failure();
  }
  if (auto upgraded = co_await upgrade(transport->ws(), url); !upgraded) co_return upgraded.failure();
  co_return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace corvessa
