/*
 * Turns an error code into one line: a prefix chosen by the code's category, then the code's own
 * message.
 */
#include "relay_link/client_error.hpp"

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace corvessa {

std::string client_error_text(const boost::system::error_code& ec) {
  const auto& category = ec.category();
  if (category == boost::asio::error::get_ssl_category() ||
      category == boost::asio::ssl::error::get_stream_category()) {
    return "TLS error: " + ec.message();
  }
  // Beast's category is reached through a sample code; which enumerator is used does not matter,
  // as all of one enum share a category.
  if (category == boost::beast::http::make_error_code(boost::beast::http::error::end_of_stream).category()) {
    return "HTTP error: " + ec.message();
  }
  if (category == boost::beast::websocket::make_error_code(boost::beast::websocket::error::closed).category()) {
    return "WebSocket protocol error: " + ec.message();
  }
  return "IO error: " + ec.message();
}

}  // namespace corvessa
