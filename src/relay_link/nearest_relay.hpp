// Inside the relay link: the join's two halves, and the race that takes the
// nearest of several relays with them. A relay "answers" when its
// connection is open (TCP, TLS, the WebSocket upgrade); only then is it
// joined, and never more than one at a time, so that no relay of a cluster
// holds a member its player does not use.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"
#include "relay_link/relay_link.hpp"
#include "relay_link/relay_url.hpp"
#include "relay_link/transport.hpp"

namespace corvessa {

// Opens the connection to `url` on `strand` (open_plain or open_tls, with
// `tls_context` when given), with their failures.
boost::asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(
    LinkStrand strand, RelayUrl url, LinkSettings settings,
    std::shared_ptr<boost::asio::ssl::context> tls_context = nullptr);

// Sends Hello over an open connection and makes the link of the Welcome
// that answers it; connect's failures from "relay refused: {}" on. Its
// tasks start on `strand`, the one the transport was opened with.
boost::asio::awaitable<Result<RelayLink>> join_over(LinkStrand strand, std::unique_ptr<Transport> transport,
                                                    std::string room, std::string player, LinkSettings settings);

// Opens every relay of `relays` at once on `strand` and joins them one at a
// time in the order they answered: the first, and should it refuse the
// join or fail, the next that answered, and so on. Those not joined are
// closed without a Hello, those still opening are cancelled. Reports
// "relay {url}: {ms} ms" (the time its connection took to open) for each
// that answered before the race ended and "relay {url} taken" through
// settings.report. Everything, the joins included, runs within
// settings.join_deadline. Fails with "no relay could be joined: {url}:
// {why}; ..." naming every relay's failure in the list's order, "did not
// answer within {} s" for those the deadline cut short.
boost::asio::awaitable<Result<RelayLink>> join_nearest(LinkStrand strand, std::vector<ListedRelay> relays,
                                                       std::string room, std::string player, LinkSettings settings);

}  // namespace corvessa
