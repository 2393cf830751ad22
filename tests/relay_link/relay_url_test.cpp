/*
 * Table-driven tests of how the text naming one relay, or several, is taken apart. Each table
 * pairs an input with the exact parts or the exact error text expected, and one loop per table
 * feeds its rows to parse_relay_url or parse_relay_list. The refusals compare whole messages, so
 * rewording an error in the parser means changing rows here too. The list test leans on the
 * single-URL parser: it parses each listed relay again on its own and compares the two results.
 * The tables are only read, so the tests can run in any order.
 */
#include "relay_link/relay_url.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvessa {
namespace {

struct GoodUrl {
  const char* url;
  bool tls;
  const char* host;
  bool host_is_address;
  std::uint16_t port;
  const char* host_header;
  // Path and query together. A URL without a path gets "/", even before a query, so ?room=x
  // becomes /?room=x; bytes outside ASCII are percent-encoded one by one, \xC3\xA9 to %C3%A9.
  const char* target;
};

const GoodUrl good_urls[] = {
    {"ws://relay.example/", false, "relay.example", false, 80, "relay.example", "/"},
    {"wss://relay.example", true, "relay.example", false, 443, "relay.example", "/"},
    {"ws://relay.example:8080/rooms/a?x=1&y=2", false, "relay.example", false, 8080, "relay.example:8080",
     "/rooms/a?x=1&y=2"},
    // The scheme is case-blind; the host is passed on as written.
    {"WSS://Relay.Example:443/p", true, "Relay.Example", false, 443, "Relay.Example", "/p"},
    // The default port of the other scheme is not a default here.
    {"wss://relay.example:80/", true, "relay.example", false, 80, "relay.example:80", "/"},
    {"ws://127.0.0.1:6000?room=x", false, "127.0.0.1", true, 6000, "127.0.0.1:6000", "/?room=x"},
    {"wss://[::1]:8443/ws", true, "::1", true, 8443, "[::1]:8443", "/ws"},
    {"ws://[2001:db8::7]/", false, "2001:db8::7", true, 80, "[2001:db8::7]", "/"},
    // An empty port after the colon means the default, as in any URL.
    {"ws://relay.example:/", false, "relay.example", false, 80, "relay.example", "/"},
    {"ws://relay.example/caf\xC3\xA9?q=\xC3\xA9", false, "relay.example", false, 80, "relay.example",
     "/caf%C3%A9?q=%C3%A9"},
};

TEST(RelayUrl, TakesApartWsAndWssUrls) {
  for (const auto& c : good_urls) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_relay_url(c.url);
    // An ASSERT, since the lines below dereference the result; a row that fails here ends the
    // test, and the rows after it are not tried.
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed->tls, c.tls);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->host_is_address, c.host_is_address);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->host_header, c.host_header);
    EXPECT_EQ(parsed->target, c.target);
  }
}

// Serves both tables of refusals; in bad_lists `url` holds the whole list as one string.
struct BadUrl {
  const char* url;
  const char* error;
};

// The ports 0 and 65536 sit just outside the accepted range of 1 to 65535, and 80a and +80 show
// that nothing but digits will do. Host and port errors quote the offending text, but the one for
// a user name or password repeats none of it.
const BadUrl bad_urls[] = {
    {"http://relay.example/", "URL error: unsupported URL scheme 'http' (use ws:// or wss://)"},
    {"wss+unix://relay", "URL error: unsupported URL scheme 'wss+unix' (use ws:// or wss://)"},
    {"relay.example:8080", "URL error: not a ws:// or wss:// URL"},
    {"", "URL error: not a ws:// or wss:// URL"},
    {"ws://", "URL error: empty host"},
    {"ws:///room", "URL error: empty host"},
    {"wss://:443/", "URL error: empty host"},
    {"ws://relay.example:0/", "URL error: invalid port '0'"},
    {"ws://relay.example:65536/", "URL error: invalid port '65536'"},
    {"ws://relay.example:80a/", "URL error: invalid port '80a'"},
    {"ws://relay.example:+80/", "URL error: invalid port '+80'"},
    {"ws://[::1/", "URL error: missing ']' after the IPv6 address"},
    {"ws://[::1]x/", "URL error: unexpected text after the IPv6 address"},
    {"ws://[relay.example]/", "URL error: invalid IPv6 address 'relay.example'"},
    {"ws://bad host/", "URL error: invalid character in host 'bad host'"},
    {"ws://user:secret@relay.example/", "URL error: user name or password in the URL"},
    {"ws://relay.example/a b", "URL error: blank or control character in the path"},
    {"ws://relay.example/a\tb", "URL error: blank or control character in the path"},
    {"ws://relay.example/room#lobby", "URL error: a WebSocket URL cannot have a fragment"},
};

TEST(RelayUrl, RefusesEverythingElseWithAUrlError) {
  for (const auto& c : bad_urls) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_relay_url(c.url);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

struct GoodList {
  const char* value;
  std::vector<std::string> relays;  // as written, in order
};

const GoodList good_lists[] = {
    {"wss://relay.example/", {"wss://relay.example/"}},
    // Blanks around a single URL are no list.
    {"  ws://relay.example:7710/\t", {"ws://relay.example:7710/"}},
    {"wss://eu.relay.example/ wss://au.relay.example/", {"wss://eu.relay.example/", "wss://au.relay.example/"}},
    {"ws://a.example:7710/\tws://b.example:7710/   ws://c.example:7710/",
     {"ws://a.example:7710/", "ws://b.example:7710/", "ws://c.example:7710/"}},
    // Another scheme, port or path is another relay.
    {"ws://relay.example/ wss://relay.example/", {"ws://relay.example/", "wss://relay.example/"}},
    {"ws://relay.example/a ws://relay.example/b ws://relay.example:81/a",
     {"ws://relay.example/a", "ws://relay.example/b", "ws://relay.example:81/a"}},
};

TEST(RelayList, TakesOneUrlOrSeveralSeparatedByBlanks) {
  for (const auto& c : good_lists) {
    SCOPED_TRACE(c.value);
    auto listed = parse_relay_list(c.value);
    ASSERT_TRUE(listed.ok()) << listed.error();
    // Collected and compared as a whole after the loop, so a missing, extra or reordered relay
    // fails as well as a changed text.
    std::vector<std::string> texts;
    for (const auto& relay : *listed) {
      texts.push_back(relay.text);
      // The table holds no expected parts for lists; what the same text gives when parsed alone is
      // the measure.
      auto alone = parse_relay_url(relay.text);
      ASSERT_TRUE(alone.ok());
      EXPECT_EQ(relay.url.host_header, alone->host_header);
      EXPECT_EQ(relay.url.target, alone->target);
      EXPECT_EQ(relay.url.tls, alone->tls);
    }
    EXPECT_EQ(texts, c.relays);
  }
}

const BadUrl bad_lists[] = {
    // One URL, or none, fails as it always has.
    {"", "URL error: not a ws:// or wss:// URL"},
    {" \t ", "URL error: not a ws:// or wss:// URL"},
    {"http://relay.example/", "URL error: unsupported URL scheme 'http' (use ws:// or wss://)"},
    // A line break is no blank: still one URL, refused.
    {"ws://a.example/\nws://b.example/", "URL error: blank or control character in the path"},
    // In a list, the failure names the URL.
    {"ws://a.example/ http://b.example/", "URL error: http://b.example/: unsupported URL scheme 'http' (use ws:// or wss://)"},
    {"ws://a.example/ ws://b.example:0/", "URL error: ws://b.example:0/: invalid port '0'"},
    // What was one URL with a blank in its path is now two, the second no URL.
    {"ws://relay.example/a b", "URL error: b: not a ws:// or wss:// URL"},
    {"ws://relay.example/ ws://Relay.Example:80/", "URL error: ws://relay.example/ and ws://Relay.Example:80/ are the same relay"},
    {"wss://a.example:443 ws://b.example/ wss://a.example/",
     "URL error: wss://a.example:443 and wss://a.example/ are the same relay"},
    {"ws://[::1]:7710/ ws://[0:0::1]:7710/", "URL error: ws://[::1]:7710/ and ws://[0:0::1]:7710/ are the same relay"},
};

TEST(RelayList, RefusesABadOrRepeatedRelayWithAUrlError) {
  for (const auto& c : bad_lists) {
    SCOPED_TRACE(c.url);
    auto listed = parse_relay_list(c.url);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error(), c.error);
  }
}

}  // namespace
}  // namespace corvessa
