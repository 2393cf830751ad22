// A member's conversation with the relay without a socket: each case is a
// script of what the network side reports (with the time it happened) and
// what the protocol must answer each time, then the log lines it must have
// written. Times are offsets from the moment the connection was made.
#include "relay_server/core/member_protocol.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "relay_server/close_codes.hpp"

namespace corvessa::relay_core {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = MemberProtocol::Clock;
using Close = MemberProtocol::Close;
using testing::CLOSE_BAD_PAYLOAD;
using testing::CLOSE_GOING_AWAY;
using testing::CLOSE_NORMAL;
using testing::CLOSE_POLICY;
using testing::CLOSE_TOO_BIG;
using testing::CLOSE_UNSUPPORTED_DATA;

// The zero of the time scale for the whole file. The protocol is handed its times, so a case with
// a 60 s limit runs without waiting.
const Clock::time_point T0 = Clock::now();

// A room member that keeps what its room sends it.
class FakeMember final : public Member {
 public:
  // Copies the bytes, so a test can compare them after the shared frame is gone. Returning 0 tells
  // the room that nothing was dropped.
  std::size_t deliver_datagram(const SharedFrame& frame, std::uint16_t, Clock::time_point) override {
    datagrams.push_back(*frame);
    return 0;
  }
  void deliver_control(const SharedFrame& frame, PeerNews) override { controls.push_back(*frame); }

  std::vector<std::vector<std::uint8_t>> datagrams;
  std::vector<std::vector<std::uint8_t>> controls;
};

// What the network side reports to the protocol.
struct Event {
  // Picks the protocol call that run() makes. Of the fields below, bytes, done and text matter
  // only to Received and failure only to Ended; ShutDown, NotReading and Ended are passed on
  // without a time.
  enum class Kind { Accepted, Heard, Received, DeadlinePassed, ShutDown, NotReading, Stalled, Moving, Ended } kind;
  milliseconds at{};
  std::vector<std::uint8_t> bytes{};
  // Whether the bytes reach the end of the message. False means that more of the same message
  // follows.
  bool done = true;
  bool text = false;
  std::optional<std::string> failure{};
};

Event accepted(milliseconds at) { return {Event::Kind::Accepted, at}; }
Event pinged(milliseconds at) { return {Event::Kind::Heard, at}; }
Event got(milliseconds at, const RelayMessage& message) { return {Event::Kind::Received, at, encode_frame(message)}; }
Event got_bytes(milliseconds at, std::vector<std::uint8_t> bytes) { return {Event::Kind::Received, at, std::move(bytes)}; }
// Part of a message: what has been read of it so far.
Event got_part(milliseconds at, std::size_t size) {
  // The size is the total read so far and not an increment: parts of MAX_MESSAGE_BYTES and then
  // MAX_MESSAGE_BYTES + 1 are two looks at one growing message. The zeros do not matter, since an
  // unfinished message is not decoded.
  return {Event::Kind::Received, at, std::vector<std::uint8_t>(size, 0), false};
}
Event got_text(milliseconds at) { return {Event::Kind::Received, at, {'h', 'i'}, true, true}; }
// The timer fires at this moment, which need not be the limit itself: it may be early, or left
// over from a deadline that has since moved. The protocol must work out from the time given
// whether a limit has really passed.
Event deadline(milliseconds at) { return {Event::Kind::DeadlinePassed, at}; }
Event shut_down() { return {Event::Kind::ShutDown}; }
Event not_reading() { return {Event::Kind::NotReading}; }
// The member's socket stops taking what is queued for it, or takes some again.
Event stalled(milliseconds at) { return {Event::Kind::Stalled, at}; }
// Ends a stall, so the next one gets a full 30 s. After a stall at 10 s and movement at 39 s, the
// timer at 40 s closes nothing and the answer is the idle deadline at 60 s.
Event moving(milliseconds at) { return {Event::Kind::Moving, at}; }
// Without a failure this is an ordinary end, which adds no "closed" line to the log; with one, its
// text becomes the reason logged. A member that had joined leaves its room either way.
Event ended(std::optional<std::string> failure = std::nullopt) {
  return {Event::Kind::Ended, {}, {}, true, false, std::move(failure)};
}

// What the protocol must answer: MemberProtocol::Next with the deadline as
// an offset.
struct Expect {
  std::optional<Close> close{};
  // Set only when the timer has to be armed anew. A ping or a datagram pushes the idle limit back
  // without saying so here; the new moment comes out when the old deadline passes. A ping at 50 s
  // gets no answer, and the timer at 60 s is then told 110 s.
  std::optional<milliseconds> deadline{};
  bool cut = false;
  // Compares the Error text, the code and the reason of a close too, so a case fails on a wrong
  // wording as well as on a wrong code.
  bool operator==(const Expect&) const = default;
};

const Expect NOTHING{};
Expect look_again_at(milliseconds at) { return {.deadline = at}; }
// A Close whose reason travels in the Close itself, with no Error message before it.
Expect closes(std::uint16_t code, std::string reason) {
  return {.close = Close{std::nullopt, static_cast<CloseCode>(code), std::move(reason)}};
}
// An Error message carries the text and the Close after it has an empty reason. A member let go
// for not reading gets the text in both places, so that case spells out its Close without these
// helpers.
Expect errs(std::string error, std::uint16_t code) {
  return {.close = Close{std::move(error), static_cast<CloseCode>(code), ""}};
}
// Drops the connection without a Close. The cases expect it when shutdown comes before accepted(),
// while there is no upgraded connection to send a Close on.
const Expect CUT{.cut = true};

// Writes an answer out for a failed step. A close with code 1003 and the reason "text message"
// reads "close 1003 'text message'; ", and an answer with no field set reads "nothing".
std::string describe(const Expect& expect) {
  std::string text;
  if (expect.close) {
    text += "close " + std::to_string(static_cast<int>(expect.close->code)) + " '" + expect.close->reason + "'";
    if (expect.close->error) text += " after Error '" + *expect.close->error + "'";
    text += "; ";
  }
  if (expect.deadline) text += "deadline at " + std::to_string(expect.deadline->count()) + " ms; ";
  if (expect.cut) text += "cut; ";
  return text.empty() ? "nothing" : text;
}

struct Step {
  Event event;
  Expect expect;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // The complete log in order, compared as a whole: an empty list demands that the protocol wrote
  // nothing.
  std::vector<std::string> log;
  // The limits come last so that most cases can leave them out. A case that changes only the idle
  // limit still has to give this one first.
  milliseconds hello_limit = 10s;
  milliseconds idle_limit = 60s;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing case would be printed
// as the raw bytes of the struct instead of its name.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Turns the absolute deadline into an offset from T0, so that cases can state it as plain
// milliseconds. The script's times and limits are whole milliseconds, so the cast loses nothing
// from them.
Expect to_expect(const MemberProtocol::Next& next) {
  Expect expect{.close = next.close, .cut = next.cut};
  if (next.deadline) expect.deadline = std::chrono::duration_cast<milliseconds>(*next.deadline - T0);
  return expect;
}

// One relay's shared state, with the log kept.
struct Relay {
  explicit Relay(RelayConfig config = {})
      : hub(std::move(config), [this](std::string_view line) { log.emplace_back(line); }, nullptr) {}

  // Admits a connection and hands its ticket to the protocol, which holds the seat until it is
  // destroyed. The address turns up again in the log line of a refused Hello. The relay and the
  // member must outlive the protocol, because a joined one leaves its room when it is destroyed.
  std::unique_ptr<MemberProtocol> connection(FakeMember& member) {
    return std::make_unique<MemberProtocol>(hub, member, hub.limits.admit("192.0.2.1").ticket, T0);
  }

  // Declared before the hub, whose log callback writes here through `this`: it is built first and
  // destroyed last, so the callback finds it alive for as long as the hub exists. For the same
  // reason a Relay must stay where it was made.
  std::vector<std::string> log;
  Hub hub;
};

// Makes the one call that belongs to the event and returns its answer with the deadline as an
// offset.
Expect run(MemberProtocol& protocol, const Event& event) {
  const Clock::time_point now = T0 + event.at;
  switch (event.kind) {
    case Event::Kind::Accepted: return to_expect(protocol.accepted(now));
    // This call returns nothing, so NOTHING comes from run() itself and the step cannot fail. What
    // the ping did shows only at a later deadline event; not_reading(), moving() and ended() are
    // likewise judged by later steps and the log.
    case Event::Kind::Heard: protocol.heard(now); return NOTHING;
    case Event::Kind::Received: return to_expect(protocol.received(now, event.bytes, event.done, event.text));
    case Event::Kind::DeadlinePassed: return to_expect(protocol.deadline_passed(now));
    // Gives different answers by state: a cut before the upgrade, a Close with 1001 for a member,
    // nothing when already closing. The member case expects no "closed" line in the log, only the
    // leave that ended() writes.
    case Event::Kind::ShutDown: return to_expect(protocol.shut_down());
    case Event::Kind::NotReading: protocol.not_reading(); return NOTHING;
    // The first report starts the 30 s limit and a repeated one does not restart it. With stalls
    // at 10 s and 36 s the second gets no answer and the deadline stays at 40 s. A ping at 35 s
    // does not help, since it shows only that the member sends.
    case Event::Kind::Stalled: return to_expect(protocol.stalled(now));
    case Event::Kind::Moving: protocol.moving(); return NOTHING;
    case Event::Kind::Ended: protocol.ended(event.failure); return NOTHING;
  }
  // Each kind returns above; this covers the end of the function, which a switch over an enum does
  // not close off by itself.
  return NOTHING;
}

// This and the strings below must stay above CASES, which encodes and copies them while it is
// being built: objects at namespace scope in one file are initialised in the order they are
// written.
const Hello HELLO{1, "lobby", "p"};
// The id is 0 because each case gets a fresh relay, where this member is the first in its room.
const std::string JOINED = "peer 0 'p' joined room 'lobby'";
const std::string LEFT = "peer 0 'p' left room 'lobby'";
// How the log names a connection that has joined. Until its Hello is accepted it is called "new
// connection" instead.
const std::string MEMBER = "peer 0 'p' in room 'lobby'";

// A complete broadcast frame with a payload of the given size. In the cases its sender is alone in
// the room, so only what the protocol answers to the sender is under test.
std::vector<std::uint8_t> datagram(std::size_t payload_size) {
  return encode_frame(Datagram{EVERY_PEER, 6112, 6112, std::vector<std::uint8_t>(payload_size, 7)});
}

// The deadline answered is the earliest limit still in force. Before the Hello both limits count:
// with 10 s for the Hello and 5 s idle, a ping at 2 s moves the look at 5 s on to 7 s. A Hello at
// 9 s ends the Hello limit, which leaves 9 + 60 = 69 s; the old timer at 10 s is then told 69 s
// again. Cases that stop without ended() expect no "left" line.
const std::vector<Case> CASES = {
    // ---- the Hello limit
    {"accepting arms the Hello limit, which closes a silent connection",
     {{accepted(0ms), look_again_at(10s)}, {deadline(10s), closes(CLOSE_POLICY, "no Hello within 10 s")}},
     {"new connection closed: no Hello within 10 s"}},
    {"pings do not stand in for the Hello",
     {{accepted(0ms), look_again_at(10s)},
      {pinged(4s), NOTHING},
      {pinged(9s), NOTHING},
      {deadline(10s), closes(CLOSE_POLICY, "no Hello within 10 s")}},
     {"new connection closed: no Hello within 10 s"}},
    {"a timer that wakes early looks again at the same moment",
     {{accepted(0ms), look_again_at(10s)}, {deadline(9999ms), look_again_at(10s)}},
     {}},
    {"a limit that is no whole number of seconds is told in ms",
     {{accepted(0ms), look_again_at(300ms)}, {deadline(300ms), closes(CLOSE_POLICY, "no Hello within 300 ms")}},
     {"new connection closed: no Hello within 300 ms"},
     300ms},
    {"a Hello in time joins; from then on only the idle limit counts",
     {{accepted(0ms), look_again_at(10s)},
      {got(9s, HELLO), look_again_at(69s)},
      {deadline(10s), look_again_at(69s)},
      {deadline(69s), closes(CLOSE_POLICY, "idle for 60 s")},
      {ended(), NOTHING}},
     {JOINED, MEMBER + " closed: idle for 60 s", LEFT}},
    {"the idle limit applies before the Hello too, when it is the shorter",
     {{accepted(0ms), look_again_at(5s)}, {pinged(2s), NOTHING}, {deadline(5s), look_again_at(7s)},
      {deadline(7s), closes(CLOSE_POLICY, "idle for 5 s")}},
     {"new connection closed: idle for 5 s"},
     10s,
     5s},

    // ---- the idle limit
    {"pings keep a member alive",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {pinged(50s), NOTHING},
      {deadline(60s), look_again_at(110s)},
      {pinged(100s), NOTHING},
      {deadline(110s), look_again_at(160s)},
      {deadline(160s), closes(CLOSE_POLICY, "idle for 60 s")}},
     {JOINED, MEMBER + " closed: idle for 60 s"}},
    {"datagrams keep a member alive",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {got_bytes(30s, datagram(3)), NOTHING},
      {deadline(60s), look_again_at(90s)}},
     {JOINED}},
    {"part of a message is a sign of life too",
     {{accepted(0ms), look_again_at(10s)}, {got_part(1s, 100), NOTHING}, {deadline(10s), look_again_at(11s)}},
     {},
     60s,
     10s},

    // ---- messages
    {"the largest datagram passes and one byte more closes with 1009",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {got_bytes(1s, datagram(MAX_DATAGRAM_PAYLOAD)), NOTHING},
      {got_part(2s, MAX_MESSAGE_BYTES), NOTHING},
      {got_part(2s, MAX_MESSAGE_BYTES + 1), closes(CLOSE_TOO_BIG, "message larger than 65518 bytes")},
      {ended(), NOTHING}},
     {JOINED, MEMBER + " closed: message larger than 65518 bytes", LEFT}},
    {"text before the Hello closes with 1003",
     {{accepted(0ms), look_again_at(10s)}, {got_text(1s), closes(CLOSE_UNSUPPORTED_DATA, "text message")}},
     {"new connection closed: text message"}},
    {"text from a member closes it with 1003",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {got_text(1s), closes(CLOSE_UNSUPPORTED_DATA, "text message")}},
     {JOINED, MEMBER + " closed: text message"}},
    {"bytes that are no frame close with 1007 and no Error",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {got_bytes(1s, {9}), closes(CLOSE_BAD_PAYLOAD, "unknown frame tag 9")}},
     {JOINED, MEMBER + " closed: unknown frame tag 9"}},
    {"a truncated frame before the Hello",
     {{accepted(0ms), look_again_at(10s)}, {got_bytes(1s, {5, 0, 1}), closes(CLOSE_BAD_PAYLOAD, "frame truncated")}},
     {"new connection closed: frame truncated"}},
    {"an empty message",
     {{accepted(0ms), look_again_at(10s)}, {got_bytes(1s, {}), closes(CLOSE_BAD_PAYLOAD, "frame truncated")}},
     {"new connection closed: frame truncated"}},
    {"a datagram before the Hello is a protocol violation, told in an Error",
     {{accepted(0ms), look_again_at(10s)},
      {got(1s, Datagram{EVERY_PEER, 1, 2, {3}}), errs("unexpected Datagram", CLOSE_POLICY)}},
     {"new connection closed: unexpected Datagram"}},
    {"a second Hello is a protocol violation",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {got(1s, Hello{1, "lobby", "again"}), errs("unexpected Hello", CLOSE_POLICY)},
      {ended(), NOTHING}},
     {JOINED, MEMBER + " closed: unexpected Hello", LEFT}},
    {"so is anything the relay sends",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {got(1s, PeerLeft{3}), errs("unexpected PeerLeft", CLOSE_POLICY)}},
     {JOINED, MEMBER + " closed: unexpected PeerLeft"}},
    {"a refused Hello gets its reason in an Error and a normal Close",
     {{accepted(0ms), look_again_at(10s)},
      {got(1s, Hello{2, "lobby", "p"}), errs("unsupported protocol version 2", CLOSE_NORMAL)},
      {ended(), NOTHING}},
     {"refused 'p' for room 'lobby' from 192.0.2.1: unsupported protocol version 2"}},

    // ---- a message too large is passed over to its end
    {"the rest of a message too large is passed over, and nothing after it is handled",
     {{accepted(0ms), look_again_at(10s)},
      {got_part(1s, MAX_MESSAGE_BYTES + 1), closes(CLOSE_TOO_BIG, "message larger than 65518 bytes")},
      {got_part(1s, 10), NOTHING},
      {got_bytes(1s, {9}), NOTHING},
      // Closing now: even a good Hello is not handled.
      {got(1s, HELLO), NOTHING}},
     {"new connection closed: message larger than 65518 bytes"}},

    // ---- closing
    {"once closing, nothing closes it again and no deadline is kept",
     {{accepted(0ms), look_again_at(10s)},
      {got_text(1s), closes(CLOSE_UNSUPPORTED_DATA, "text message")},
      {got_bytes(2s, {9}), NOTHING},
      {deadline(10s), NOTHING},
      {shut_down(), NOTHING},
      {ended("Connection reset by peer"), NOTHING}},
     {"new connection closed: text message"}},
    {"shutdown cuts a connection not yet upgraded",
     {{shut_down(), CUT}},
     {}},
    {"shutdown closes a member with 1001",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {shut_down(), closes(CLOSE_GOING_AWAY, "relay shutting down")},
      {ended(), NOTHING}},
     {JOINED, LEFT}},
    {"a failed connection is logged with its reason, then the member leaves",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {ended("Connection timed out"), NOTHING},
      {deadline(60s), NOTHING}},
     {JOINED, MEMBER + " closed: Connection timed out", LEFT}},
    {"an ordinary end is not logged",
     {{accepted(0ms), look_again_at(10s)}, {ended(), NOTHING}},
     {}},
    {"a member that does not read its messages is named in the log",
     {{accepted(0ms), look_again_at(10s)}, {got(0ms, HELLO), look_again_at(60s)}, {not_reading(), NOTHING}},
     {JOINED, MEMBER + " cut: not reading its messages"}},

    // ---- a downlink that never moves
    {"a member whose socket takes nothing for 30 s is let go, whatever it sends",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {stalled(10s), look_again_at(40s)},
      {pinged(35s), NOTHING},
      {stalled(36s), NOTHING},  // still the same stall
      {deadline(40s), {.close = Close{"not reading its messages", CloseCode::PolicyViolation,
                                      "not reading its messages"}}},
      {ended(), NOTHING}},
     {JOINED, MEMBER + " closed: not reading its messages", LEFT}},
    {"a socket that takes some again starts the stuck limit afresh",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {stalled(10s), look_again_at(40s)},
      {moving(39s), NOTHING},
      {deadline(40s), look_again_at(60s)},
      {got(45s, HELLO), errs("unexpected Hello", CLOSE_POLICY)}},
     {JOINED, MEMBER + " closed: unexpected Hello"}},
    {"a member already closing is not let go twice",
     {{accepted(0ms), look_again_at(10s)},
      {got(0ms, HELLO), look_again_at(60s)},
      {shut_down(), closes(CLOSE_GOING_AWAY, "relay shutting down")},
      {stalled(1s), NOTHING}},
     {JOINED}},
};

// The leading colons matter: inside this namespace a plain `testing` finds corvessa::testing,
// where the close codes live, and not GoogleTest.
class MemberProtocolCases : public ::testing::TestWithParam<Case> {};

TEST_P(MemberProtocolCases, AnswersEachEventAndLogsWhy) {
  const Case& c = GetParam();
  RelayConfig config;
  config.hello_limit = c.hello_limit;
  config.idle_limit = c.idle_limit;
  Relay relay(config);
  FakeMember member;
  auto protocol = relay.connection(member);
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    // A wrong answer does not stop the script, so one run shows how the later steps and the log
    // went as well.
    const Expect answer = run(*protocol, c.steps[i].event);
    EXPECT_EQ(answer, c.steps[i].expect)
        << "step " << i << ": got " << describe(answer) << ", expected " << describe(c.steps[i].expect);
  }
  // Compared while the protocol still exists, so the log holds only what the steps themselves
  // caused.
  EXPECT_EQ(relay.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(MemberProtocol, MemberProtocolCases, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // GoogleTest accepts only letters, digits and underscores in a test
                           // name, and the names must differ. Each run of other characters becomes
                           // one underscore and the index is added at the end, so "joins; from"
                           // turns into "joins_from".
                           std::string name;
                           for (const char* p = info.param.name; *p != '\0'; ++p) {
                             // The cast is needed because isalnum is undefined for a negative
                             // value, which a plain char can hold.
                             if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             else if (!name.empty() && name.back() != '_') name += '_';
                           }
                           return name + "_" + std::to_string(info.index);
                         });

TEST(MemberProtocol, ThePartsOfAMessageTooLargeAreDroppedUntilItsEnd) {
  Relay relay;
  FakeMember member;
  auto protocol = relay.connection(member);
  protocol->accepted(T0);
  const std::vector<std::uint8_t> part(10);
  protocol->received(T0, part, false, false);
  EXPECT_FALSE(protocol->skipping());  // the caller keeps the part and reads on
  // The size alone starts the skipping and closes the conversation, without waiting for the end of
  // the message.
  protocol->received(T0, std::vector<std::uint8_t>(MAX_MESSAGE_BYTES + 1), false, false);
  EXPECT_TRUE(protocol->skipping());
  protocol->received(T0, part, false, false);
  EXPECT_TRUE(protocol->skipping());
  // The last part ends the skipping but belongs to the message passed over, so it is not handled
  // as a message of its own. Without this change the caller would go on dropping what follows.
  protocol->received(T0, part, true, false);
  EXPECT_FALSE(protocol->skipping());
  // While closing the conversation, a message too large is still passed
  // over, though nobody is told about it a second time.
  EXPECT_EQ(protocol->received(T0, std::vector<std::uint8_t>(MAX_MESSAGE_BYTES + 1), false, false),
            MemberProtocol::Next{});
  EXPECT_TRUE(protocol->skipping());
  // A single line, although two messages were too large: the second came when the conversation was
  // already closing.
  EXPECT_EQ(relay.log, std::vector<std::string>{"new connection closed: message larger than 65518 bytes"});
}

// ---- what a member's conversation does to its room and the relay's counters

std::int64_t open_connections(const Relay& relay) { return relay.hub.metrics.connections.load(); }

// Two counts with different lifetimes: the seat in the limits is taken with the ticket, before the
// upgrade, and goes back on destruction; the metric runs from accepted() to release().
TEST(MemberProtocol, CountsAsOpenFromTheUpgradeUntilReleasedAndGivesItsSeatBack) {
  Relay relay;
  FakeMember member;
  auto protocol = relay.connection(member);
  EXPECT_EQ(relay.hub.limits.open(), 1u);
  EXPECT_EQ(open_connections(relay), 0);  // not yet upgraded
  protocol->accepted(T0);
  EXPECT_EQ(open_connections(relay), 1);
  protocol->release();
  EXPECT_EQ(open_connections(relay), 0);
  // A second call must not count down again, or the metric would fall to -1.
  protocol->release();  // once only
  EXPECT_EQ(open_connections(relay), 0);
  EXPECT_EQ(relay.hub.limits.open(), 1u);  // the seat goes with the conversation
  protocol.reset();
  EXPECT_EQ(relay.hub.limits.open(), 0u);
}

TEST(MemberProtocol, DestroyedWhileJoinedItLeavesItsRoomSilently) {
  Relay relay;
  FakeMember ann_member;
  FakeMember bob_member;
  auto ann = relay.connection(ann_member);
  auto bob = relay.connection(bob_member);
  ann->accepted(T0);
  bob->accepted(T0);
  ann->received(T0, encode_frame(Hello{1, "lobby", "ann"}), true, false);
  bob->received(T0, encode_frame(Hello{1, "lobby", "bob"}), true, false);
  EXPECT_EQ(relay.hub.metrics.peers.load(), 2);
  // Taken as a baseline, so the test does not depend on how many control messages the two joins
  // cause.
  const std::size_t news_before = ann_member.controls.size();

  bob.reset();  // torn down with its io_context, without ended()
  EXPECT_EQ(relay.hub.metrics.peers.load(), 1);
  // Destruction also does what release() would have done: bob no longer counts as open, though
  // nobody called it for him.
  EXPECT_EQ(open_connections(relay), 1);
  EXPECT_EQ(ann_member.controls.size(), news_before + 1);  // ann hears bob leave
  // Only the two joins. The "left" line comes from ended(), so leaving by destruction tells the
  // room but not the log.
  EXPECT_EQ(relay.log, (std::vector<std::string>{"peer 0 'ann' joined room 'lobby'", "peer 1 'bob' joined room 'lobby'"}));
}

TEST(MemberProtocol, DatagramsReachTheRoomWithinTheSendersBudgetAndTheExcessIsCounted) {
  RelayConfig config;
  config.member_datagrams_per_second = 2;
  Relay relay(config);
  FakeMember sender_member;
  FakeMember receiver_member;
  // Both members are declared before both protocols and so outlive them. A protocol destroyed
  // while joined makes its room send news to those who remain, who must still exist.
  auto sender = relay.connection(sender_member);
  auto receiver = relay.connection(receiver_member);
  for (auto* protocol : {sender.get(), receiver.get()}) {
    protocol->accepted(T0);
  }
  // The order of the Hellos gives out the ids: the sender becomes 0 and the receiver 1, the number
  // the datagrams below are addressed to.
  sender->received(T0, encode_frame(Hello{1, "lobby", "s"}), true, false);
  receiver->received(T0, encode_frame(Hello{1, "lobby", "r"}), true, false);

  // All three carry the same time, so nothing refills between them: two use up the budget and the
  // third is dropped. The sender gets the same empty answer each time, because going over the
  // budget does not close it.
  for (std::uint8_t i = 0; i < 3; ++i) {
    const auto next = sender->received(T0 + 1ms, encode_frame(Datagram{1, 6112, 6112, {i}}), true, false);
    EXPECT_EQ(next, MemberProtocol::Next{});
  }
  // Forwarded as they came in, with only the sender's id written in.
  ASSERT_EQ(receiver_member.datagrams.size(), 2u);
  // The first field held the receiver's id, 1, on the way in and holds the sender's, 0, on the way
  // out.
  EXPECT_EQ(receiver_member.datagrams[0], encode_frame(Datagram{0, 6112, 6112, {0}}));
  EXPECT_EQ(receiver_member.datagrams[1], encode_frame(Datagram{0, 6112, 6112, {1}}));
  EXPECT_EQ(relay.hub.metrics.dropped_rate_limited.load(), 1u);
  // A second later the budget has filled again.
  sender->received(T0 + 1001ms, encode_frame(Datagram{1, 6112, 6112, {3}}), true, false);
  // The new one is the datagram with payload 3. The one with payload 2 was dropped for good and
  // not kept for later.
  EXPECT_EQ(receiver_member.datagrams.size(), 3u);
}

// A broadcast is paid for by every member it reaches, a datagram to one
// member once; what the deliveries budget cannot pay for is dropped and
// counted with the other two budgets' excess.
TEST(MemberProtocol, ABroadcastCostsTheSendersDeliveriesBudgetOncePerMemberItReaches) {
  RelayConfig config;
  config.member_deliveries_per_second = 5;
  Relay relay(config);
  // Created at its full size and not grown afterwards, because growing would move the members
  // while the protocols and the room still refer to them.
  std::vector<FakeMember> members(3);
  std::vector<std::unique_ptr<MemberProtocol>> protocols;
  for (std::size_t i = 0; i < members.size(); ++i) {
    protocols.push_back(relay.connection(members[i]));
    protocols.back()->accepted(T0);
    // The joins run in index order, so each member's id equals its place in the vector and send(1,
    // ...) reaches members[1].
    protocols.back()->received(T0, encode_frame(Hello{1, "lobby", "p" + std::to_string(i)}), true, false);
  }
  MemberProtocol& sender = *protocols[0];
  // Uses one fixed moment for each datagram, so the budget cannot refill during the count.
  const auto send = [&](std::uint16_t to, std::uint8_t tag) {
    sender.received(T0 + 1ms, encode_frame(Datagram{to, 6112, 6112, {tag}}), true, false);
  };
  // Reaches two of the three members, since the sender does not get its own broadcast back.
  send(EVERY_PEER, 1);  // 2 of 5
  send(EVERY_PEER, 2);  // 4 of 5
  // One delivery is left but two are needed. The broadcast is dropped whole instead of going to
  // one member, and it uses up nothing, which is why the next datagram can still be paid for.
  send(EVERY_PEER, 3);  // would be 6: dropped
  send(1, 4);           // 5 of 5
  send(2, 5);           // would be 6: dropped
  // members[1] got tags 1, 2 and 4, and members[2] got 1 and 2. Tags 3 and 5 were dropped, and the
  // broadcast among them counts as one drop, not as one for each member it missed.
  EXPECT_EQ(members[1].datagrams.size(), 3u);
  EXPECT_EQ(members[2].datagrams.size(), 2u);
  EXPECT_EQ(relay.hub.metrics.dropped_rate_limited.load(), 2u);
}

}  // namespace
}  // namespace corvessa::relay_core
