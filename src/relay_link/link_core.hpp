// Inside the relay link: a joined connection and the tasks that run it
// (writer, keepalive, watchdog, reader). The link's API and its join use
// it; Beast stays behind Transport.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "relay_frame/relay_frame.hpp"
#include "relay_link/link_queue.hpp"
#include "relay_link/relay_link.hpp"
#include "relay_link/transport.hpp"

namespace corvessa {

// What next_event answers: a message, nothing once the relay closed the
// connection, or the link's failure.
using LinkEvent = Result<std::optional<RelayMessage>>;

// The end of the connection or a failure: nothing comes after it.
bool is_last(const LinkEvent& event);

// One relay message: a binary message decoded, a text message refused, the
// end of the connection as nullopt. Pings and pongs never get this far.
boost::asio::awaitable<LinkEvent> read_relay_message(Transport& transport);

class LinkCore {
 public:
  // The tasks start with start(), on `strand`, right after the Welcome.
  static std::shared_ptr<LinkCore> make(LinkStrand strand, std::unique_ptr<Transport> transport,
                                        const LinkSettings& settings);
  virtual ~LinkCore() = default;

  virtual const std::shared_ptr<LinkQueue>& queue() const = 0;
  // On the strand.
  virtual void start() = 0;
  // Any thread. The latest round trip: from a keepalive Ping to the Pong
  // that answered it.
  virtual std::optional<std::chrono::steady_clock::duration> round_trip() const = 0;
  // Any thread. The next event from the reader, or nullopt when the wait was
  // cancelled; a cancelled wait loses nothing, the reader keeps its message
  // for the next call.
  virtual boost::asio::awaitable<std::optional<LinkEvent>> next_event() = 0;
  // Any thread: producers fail from now on; the writer ends without a Close,
  // a write under way included.
  virtual void stop_writer() = 0;
  // Any thread: the owner lets go of the read side. The connection closes now
  // if the writer is finished (or only waiting for the relay's Close reply),
  // else when it finishes.
  virtual void drop_read_half() = 0;

 protected:
  LinkCore() = default;
};

}  // namespace corvessa
