// A Wintun library that keeps its ring in memory and writes down every call,
// for testing the binding without a driver: session order, the receive loop,
// sends, and failures at any export. Portable; the platform shim gives it the
// last error and the read-wait event. Built twice by the tests: complete, and
// without WintunSendPacket (FAKE_WINTUN_WITHOUT_SEND_PACKET).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "adapter/fake_wintun/fake_control.hpp"
#include "adapter/fake_wintun/fake_platform.hpp"

// Holds nothing the fake reads; only its address matters, as the handle given to the caller.
struct CorvessaWintunAdapter {
  int unused = 0;
};
// Packet calls ignore the session and work on the shared State, so two sessions would draw from
// the same ring.
struct CorvessaWintunSession {
  CorvessaWintunAdapter* adapter = nullptr;
};

namespace {

// Everything the fake remembers, shared by all adapters and sessions and guarded by `lock`. It
// lives inside the library, so it is lost when the last hold on the library goes.
struct State {
  std::mutex lock;
  std::vector<std::string> calls;
  std::deque<std::vector<std::uint8_t>> ring;
  std::set<const std::uint8_t*> received;                    // handed out, not yet released
  std::map<const std::uint8_t*, std::size_t> allocated;      // allocated, not yet sent
  // Kept in sending order, so "sent 0" is the first packet since the last reset.
  std::vector<std::vector<std::uint8_t>> sent;
  // std::less<> lets take_failure search by string_view without building a string. Scripting the
  // same export twice keeps only the later code.
  std::map<std::string, std::uint32_t, std::less<>> failures;  // one-shot, by export name
  // Handles open now, not totals: a successful create or start counts up, a close or end counts
  // down.
  int adapters = 0;
  int sessions = 0;
  WintunLoggerCallback logger = nullptr;
  FakeReadEvent read_event;
};

// Built on first use, which C++ guarantees happens once even when threads race here.
State& state() {
  static State instance;
  return instance;
}

// Called with the lock held: the failure scripted for this export, if any.
std::optional<std::uint32_t> take_failure(State& s, std::string_view name) {
  const auto it = s.failures.find(name);
  if (it == s.failures.end()) return std::nullopt;
  const std::uint32_t code = it->second;
  // Erased as it is taken, so a retry of the same export succeeds.
  s.failures.erase(it);
  return code;
}

std::string utf16_to_ascii(const WintunChar* text) {
  std::string out;
  for (; text != nullptr && *text != 0; ++text) out.push_back(*text < 0x80 ? static_cast<char>(*text) : '?');
  return out;
}

std::string guid_text(const WintunGuid* guid) {
  if (guid == nullptr) return "null";
  // The text needs 32 hex digits, four hyphens and a terminator, 37 bytes in all.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", guid->data1, guid->data2,
                guid->data3, guid->data4[0], guid->data4[1], guid->data4[2], guid->data4[3], guid->data4[4],
                guid->data4[5], guid->data4[6], guid->data4[7]);
  return text;
}

// Sets the last error after the lock is released, so that nothing the
// mutex does in between can disturb it.
template <class T>
T failed(std::uint32_t code, T result) {
  fake_set_last_error(code);
  return result;
}

}  // namespace

FAKE_WINTUN_EXPORT WINTUN_ADAPTER_HANDLE CORVESSA_WINTUN_CALL WintunCreateAdapter(const WintunChar* name,
                                                                                 const WintunChar* tunnel_type,
                                                                                 const WintunGuid* requested_guid) {
  WintunLoggerCallback logger = nullptr;
  {
    State& s = state();
    const std::lock_guard guard(s.lock);
    // Recorded before the failure check, so a call that is scripted to fail still shows up in the
    // list.
    s.calls.push_back("WintunCreateAdapter " + utf16_to_ascii(name) + " " + utf16_to_ascii(tunnel_type) + " " +
                      guid_text(requested_guid));
    if (auto code = take_failure(s, "WintunCreateAdapter")) return failed(*code, WINTUN_ADAPTER_HANDLE{nullptr});
    ++s.adapters;
    // Copied under the lock but called after it is released: the mutex is not recursive, so a
    // logger that called back into the fake would deadlock.
    logger = s.logger;
  }
  // Like the real library, say something through the caller's logger, so a
  // logger with the wrong calling convention shows up here.
  if (logger != nullptr) logger(WINTUN_LOG_INFO, 0, u"fake adapter created");
  return new CorvessaWintunAdapter;
}

FAKE_WINTUN_EXPORT void CORVESSA_WINTUN_CALL WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) {
  State& s = state();
  const std::lock_guard guard(s.lock);
  s.calls.push_back("WintunCloseAdapter");
  --s.adapters;
  delete adapter;
}

// The four below are resolved by the launcher but never called; a test
// checks that they never appear in the call list.
FAKE_WINTUN_EXPORT WINTUN_ADAPTER_HANDLE CORVESSA_WINTUN_CALL WintunOpenAdapter(const WintunChar* /*name*/) {
  {
    State& s = state();
    const std::lock_guard guard(s.lock);
    s.calls.push_back("WintunOpenAdapter");
  }
  return failed(2, WINTUN_ADAPTER_HANDLE{nullptr});
}

FAKE_WINTUN_EXPORT void CORVESSA_WINTUN_CALL WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE /*adapter*/,
                                                                  WintunLuid* luid) {
  State& s = state();
  const std::lock_guard guard(s.lock);
  s.calls.push_back("WintunGetAdapterLUID");
  if (luid != nullptr) luid->value = FAKE_ADAPTER_LUID;
}

FAKE_WINTUN_EXPORT WintunDword CORVESSA_WINTUN_CALL WintunGetRunningDriverVersion() {
  {
    State& s = state();
    const std::lock_guard guard(s.lock);
    s.calls.push_back("WintunGetRunningDriverVersion");
  }
  return failed(2, WintunDword{0});
}

FAKE_WINTUN_EXPORT WintunBool CORVESSA_WINTUN_CALL WintunDeleteDriver() {
  {
    State& s = state();
    const std::lock_guard guard(s.lock);
    s.calls.push_back("WintunDeleteDriver");
  }
  return failed(2, WintunBool{0});
}

FAKE_WINTUN_EXPORT void CORVESSA_WINTUN_CALL WintunSetLogger(WintunLoggerCallback logger) {
  State& s = state();
  const std::lock_guard guard(s.lock);
  s.calls.push_back(logger != nullptr ? "WintunSetLogger set" : "WintunSetLogger null");
  // Stays in place across "reset", because the binding sets its logger only once per process.
  s.logger = logger;
}

FAKE_WINTUN_EXPORT WINTUN_SESSION_HANDLE CORVESSA_WINTUN_CALL WintunStartSession(WINTUN_ADAPTER_HANDLE adapter,
                                                                                WintunDword capacity) {
  State& s = state();
  const std::lock_guard guard(s.lock);
  // The capacity is written down but not checked; a test that wants a refusal has to script it
  // with "fail".
  s.calls.push_back("WintunStartSession " + std::to_string(capacity));
  if (auto code = take_failure(s, "WintunStartSession")) return failed(*code, WINTUN_SESSION_HANDLE{nullptr});
  ++s.sessions;
  return new CorvessaWintunSession{adapter};
}

FAKE_WINTUN_EXPORT void CORVESSA_WINTUN_CALL WintunEndSession(WINTUN_SESSION_HANDLE session) {
  State& s = state();
  const std::lock_guard guard(s.lock);
  s.calls.push_back("WintunEndSession");
  // Ending a session leaves the ring and unreleased packets as they are, so "live" can show
  // packets that outlasted their session.
  --s.sessions;
  delete session;
}

FAKE_WINTUN_EXPORT WintunEvent CORVESSA_WINTUN_CALL WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE /*session*/) {
  State& s = state();
  const std::lock_guard guard(s.lock);
  s.calls.push_back("WintunGetReadWaitEvent");
  // State owns this event and all sessions share it, so the caller must not close the handle.
  return s.read_event.handle();
}

FAKE_WINTUN_EXPORT std::uint8_t* CORVESSA_WINTUN_CALL WintunReceivePacket(WINTUN_SESSION_HANDLE /*session*/,
                                                                          WintunDword* packet_size) {
  // Carried out of the locked block so that the last error is set after the mutex is released.
  std::uint32_t error = 0;
  {
    State& s = state();
    const std::lock_guard guard(s.lock);
    s.calls.push_back("WintunReceivePacket");
    // A scripted failure comes before the ring is looked at and leaves ring and event alone, so a
    // queued packet is still delivered by the next call.
    if (auto code = take_failure(s, "WintunReceivePacket")) {
      error = *code;
    } else if (s.ring.empty()) {
      // The event says "packets may wait"; an empty ring clears it, so a
      // reader that waits now sleeps until the next queue or wake.
      s.read_event.reset();
      error = corvessa::WINTUN_NO_MORE_ITEMS;
    } else {
      // Moved out first, since pop_front destroys the element.
      const std::vector<std::uint8_t> bytes = std::move(s.ring.front());
      s.ring.pop_front();
      // malloc(0) may return null, which a caller would take for a failure, so an empty packet
      // still gets one byte.
      auto* packet = static_cast<std::uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
      if (!bytes.empty()) std::memcpy(packet, bytes.data(), bytes.size());
      // From here until its release the packet counts under "packets=" in "live".
      s.received.insert(packet);
      *packet_size = static_cast<WintunDword>(bytes.size());
      return packet;
    }
  }
  return failed(error, static_cast<std::uint8_t*>(nullptr));
}

FAKE_WINTUN_EXPORT void CORVESSA_WINTUN_CALL WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE /*session*/,
                                                                        const std::uint8_t* packet) {
  State& s = state();
  const std::lock_guard guard(s.lock);
  s.calls.push_back("WintunReleaseReceivePacket");
  // Only what was handed out may come back, and only once.
  if (s.received.erase(packet) == 1) std::free(const_cast<std::uint8_t*>(packet));
  else s.calls.push_back("error: released a packet that was not received");
}

FAKE_WINTUN_EXPORT std::uint8_t* CORVESSA_WINTUN_CALL WintunAllocateSendPacket(WINTUN_SESSION_HANDLE /*session*/,
                                                                               WintunDword packet_size) {
  std::uint32_t error = 0;
  {
    State& s = state();
    const std::lock_guard guard(s.lock);
    s.calls.push_back("WintunAllocateSendPacket " + std::to_string(packet_size));
    if (auto code = take_failure(s, "WintunAllocateSendPacket")) {
      error = *code;
    } else {
      auto* slot = static_cast<std::uint8_t*>(std::malloc(packet_size == 0 ? 1 : packet_size));
      // The size is kept here because WintunSendPacket is given only the pointer.
      s.allocated.emplace(slot, packet_size);
      return slot;
    }
  }
  return failed(error, static_cast<std::uint8_t*>(nullptr));
}

#if !defined(FAKE_WINTUN_WITHOUT_SEND_PACKET)
FAKE_WINTUN_EXPORT void CORVESSA_WINTUN_CALL WintunSendPacket(WINTUN_SESSION_HANDLE /*session*/,
                                                              const std::uint8_t* packet) {
  State& s = state();
  const std::lock_guard guard(s.lock);
  s.calls.push_back("WintunSendPacket");
  const auto it = s.allocated.find(packet);
  if (it == s.allocated.end()) {
    // Misuse is written into the call list, where a test comparing the calls will see it, and the
    // unknown pointer is neither read nor freed.
    s.calls.push_back("error: sent a packet that was not allocated");
    return;
  }
  // The allocated size decides the length: after "WintunAllocateSendPacket 60" exactly 60 bytes
  // are recorded.
  s.sent.emplace_back(packet, packet + it->second);
  // The entry has to go with its block: malloc may hand out the same address again, and emplace
  // would then keep the old size.
  s.allocated.erase(it);
  std::free(const_cast<std::uint8_t*>(packet));
}
#endif

// Runs one command under the same lock as the exports and returns the full reply length, which is
// 0 for commands without a reply and for unknown ones.
FAKE_WINTUN_EXPORT std::uint32_t FakeWintunControl(const char* command, const std::uint8_t* data, std::uint32_t size,
                                                   char* reply, std::uint32_t reply_size) {
  State& s = state();
  const std::lock_guard guard(s.lock);
  const std::string_view text = command;
  std::string answer;
  if (text == "reset") {
    // Open handles, received packets, unsent allocations and the logger are left alone, since the
    // binding may still hold or use them.
    s.calls.clear();
    s.ring.clear();
    s.sent.clear();
    s.failures.clear();
    s.read_event.reset();
  } else if (text == "queue") {
    // The bytes are copied, so the caller's buffer may go away after the call. A size of 0 queues
    // an empty packet, which is not the same as an empty ring.
    s.ring.emplace_back(data, data + size);
    s.read_event.set();
  } else if (text == "wake") {
    // A reader woken this way finds the ring empty if nothing was queued, and that receive resets
    // the event.
    s.read_event.set();
  } else if (text.starts_with("fail ")) {
    char name[64] = {};
    unsigned long code = 0;
    // The width 63 leaves room for the terminator in `name`. "fail WintunStartSession 5" makes the
    // next start fail with 5. Only the create, start, receive and allocate exports look for a
    // failure; any other name is stored without effect.
    if (std::sscanf(command, "fail %63s %lu", name, &code) == 2) s.failures[name] = static_cast<std::uint32_t>(code);
  } else if (text == "calls") {
    for (const std::string& call : s.calls) answer += call + "\n";
  } else if (text.starts_with("sent ")) {
    // Skips the five characters of "sent "; text that is not a number counts as 0.
    const std::size_t index = std::strtoul(command + 5, nullptr, 10);
    // An index past the end gives an empty reply, just as an empty packet does.
    if (index < s.sent.size()) answer.assign(s.sent[index].begin(), s.sent[index].end());
  } else if (text == "live") {
    answer = "adapters=" + std::to_string(s.adapters) + " sessions=" + std::to_string(s.sessions) +
             " packets=" + std::to_string(s.received.size());
  }
  // The copy is cut to the buffer and gets no terminator, but the returned length is not cut: a
  // 10-byte answer into 4 bytes copies 4 and returns 10.
  if (reply != nullptr && reply_size != 0) std::memcpy(reply, answer.data(), std::min<std::size_t>(answer.size(), reply_size));
  return static_cast<std::uint32_t>(answer.size());
}

// Tests find this export by name and copy its address into a FakeWintunControlFunc, where no
// compiler can compare the types, so they are compared here.
static_assert(std::is_same_v<decltype(&FakeWintunControl), FakeWintunControlFunc>);
#ifdef FAKE_WINTUN_WITHOUT_SEND_PACKET
#define CORVESSA_WINTUN_WITHOUT_SEND_PACKET
#endif
#include "adapter/wintun_exports_check.hpp"
