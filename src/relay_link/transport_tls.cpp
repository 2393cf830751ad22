// wss:// — TLS 1.2 or 1.3 under the WebSocket stream. The server's chain is
// checked against the roots built into the program and the ones Windows
// trusts (plus the ones a test hands in), and the URL's host must match the
// certificate. Verification is part of the handshake, so
// nothing of the upgrade request leaves before the server has been trusted.
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>

#include "relay_link/builtin_roots.hpp"
#include "relay_link/system_roots.hpp"
#include "relay_link/websocket_transport.hpp"

namespace corvessa {
namespace {

namespace ssl = boost::asio::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

Result<std::shared_ptr<ssl::context>> make_tls_context(const LinkSettings& settings) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  if (SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION) != 1) {
    return fail("TLS error: cannot require TLS 1.2 or later");
  }
  boost::system::error_code ec;
  context->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail(client_error_text(ec));
  const auto roots = builtin_roots_pem();
  context->add_certificate_authority(boost::asio::buffer(roots.data(), roots.size()), ec);
  if (ec) return fail("TLS error: built-in root certificates: " + ec.message());
  add_system_roots(SSL_CTX_get_cert_store(context->native_handle()));
  if (!settings.extra_roots_pem.empty()) {
    context->add_certificate_authority(boost::asio::buffer(settings.extra_roots_pem), ec);
    if (ec) return fail("TLS error: extra root certificates: " + ec.message());
  }
  return context;
}

namespace {

// The name (or address) the certificate must carry, and SNI for names.
// Servers are never told an IP address as a server name.
Status expect_peer(SSL* ssl, const RelayUrl& url) {
  if (url.host_is_address) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), url.host.c_str()) != 1) {
      return fail("TLS error: cannot verify against address " + url.host);
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, url.host.c_str()) != 1) {
    return fail("TLS error: cannot send server name " + url.host);
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (SSL_set1_host(ssl, url.host.c_str()) != 1) return fail("TLS error: cannot verify against host " + url.host);
  return {};
}

}  // namespace

boost::asio::awaitable<Result<std::unique_ptr<Transport>>> open_tls(LinkStrand strand, const RelayUrl& url,
                                                                     const LinkSettings& settings,
                                                                     std::shared_ptr<ssl::context> context) {
  if (!context) {
    auto made = make_tls_context(settings);
    if (!made) co_return made.failure();
    context = std::move(*made);
  }
  auto& context_ref = *context;
  auto transport = std::make_unique<WebSocketTransport<TlsStream>>(context, strand, context_ref);
  auto& tls = transport->ws().next_layer();

  if (auto connected = co_await connect_tcp(beast::get_lowest_layer(tls), url, settings); !connected) {
    co_return connected.failure();
  }
  if (auto expected = expect_peer(tls.native_handle(), url); !expected) co_return expected.failure();

  auto [ec] = co_await tls.async_handshake(ssl::stream_base::client,
                                           boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) {
    const long verdict = SSL_get_verify_result(tls.native_handle());
    if (verdict != X509_V_OK) {
      co_return fail(std::string("TLS error: certificate verify failed: ") + X509_verify_cert_error_string(verdict));
    }
    co_return fail(client_error_text(ec));
  }
  if (auto upgraded = co_await upgrade(transport->ws(), url); !upgraded) co_return upgraded.failure();
  co_return std::unique_ptr<Transport>(std::move(transport));
}

}  // namespace corvessa
