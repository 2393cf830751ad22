#include "announce/adapter_test_command.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "adapter/adapter.hpp"
#include "adapter/reader_thread.hpp"
#include "announce/announce.hpp"
#include "common/file.hpp"
#include "common/options.hpp"
#include "common/text.hpp"
#include "log/command_log.hpp"
#include "log/log.hpp"
#include "packet/packet.hpp"

namespace corvessa {
namespace {

using Clock = std::chrono::steady_clock;

constexpr Ipv4 LOCAL_ADDRESS = subnet_host(1);
// The pretend remote host whose match the game should list.
constexpr Ipv4 PRETEND_HOST = subnet_host(2);
constexpr std::uint16_t PRETEND_PORT = 50000;
constexpr std::uint64_t DEFAULT_SECONDS = 300;
constexpr std::size_t SHOWN_BYTES = 32;
constexpr auto PAUSE = std::chrono::seconds(1);

std::string elapsed_text(float seconds) {
  char text[32];
  std::snprintf(text, sizeof(text), "t+%7.2fs into adapter", static_cast<double>(seconds));
  return text;
}

// Logs every packet the system sends into the adapter until the stop (or a
// failure) ends the reading.
void watch(std::shared_ptr<Adapter> adapter, Log log, Clock::time_point t0) {
  for (;;) {
    auto packet = adapter->read_packet();
    if (!packet || !*packet) return;
    const float seconds = std::chrono::duration<float>(Clock::now() - t0).count();
    log.line(describe_into_adapter(seconds, (*packet)->bytes()));
  }
}

// The recorded announcement at `path`, made into a match of the pretend
// remote host; logs what it changed.
Result<Announcement> pretend_announcement(const std::filesystem::path& path, const Log& log) {
  auto bytes = read_file(path);
  if (!bytes) return bytes.failure();
  auto announcement = Announcement::from_bytes(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  if (!announcement) return fail("template is not a 432-byte announcement");

  log.line("template host address " + format_ipv4(announcement->host_address()) +
           ", replaced with the pretend remote " + format_ipv4(PRETEND_HOST));
  announcement->write_text(Announcement::Field::GameName, "Relay Test Game");
  announcement->write_text(Announcement::Field::HostName, "RelayHost");
  announcement->set_host_address(PRETEND_HOST);
  log.line("announcing '" + announcement->read_text(Announcement::Field::GameName) + "' by '" +
           announcement->read_text(Announcement::Field::HostName) + "' on map " +
           announcement->read_text(Announcement::Field::MapName));
  return std::move(*announcement);
}

// Everything after the log is open; a failure here is also logged.
Status run(OptionSet& options, const Log& log) {
  auto wintun = options.take_required("--wintun");
  if (!wintun) return wintun.failure();
  auto template_path = options.take_required("--announce");
  if (!template_path) return template_path.failure();
  const auto seconds_given = options.take_u64("--seconds");
  if (!seconds_given) return seconds_given.failure();
  if (auto finished = std::move(options).finish(); !finished) return finished;
  const std::uint64_t seconds = seconds_given->value_or(DEFAULT_SECONDS);

  // The test's time runs from here: a slow first bring-up (driver install)
  // eats into the injecting, it does not lengthen the test.
  const Clock::time_point t0 = Clock::now();
  // A deadline the clock cannot hold is no test length anybody meant.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - t0).count();
  if (seconds >= static_cast<std::uint64_t>(room)) {
    return fail("bad value for --seconds: " + std::to_string(seconds));
  }
  const Clock::time_point deadline = t0 + std::chrono::seconds(seconds);

  auto announcement = pretend_announcement(path_from_utf8(*template_path), log);
  if (!announcement) return announcement.failure();

  auto created = create_adapter(path_from_utf8(*wintun), LOCAL_ADDRESS, SUBNET_MASK, log);
  if (!created) return created.failure();
  std::shared_ptr<Adapter> adapter = std::move(*created);

  std::optional<ReaderThread> watcher;
  try {
    watcher.emplace(adapter, std::thread(watch, adapter, log, t0));
  } catch (const std::system_error& error) {
    return fail("cannot start the watcher thread: " + error.code().message());
  }

  const auto payload = announcement->bytes();
  const auto datagram = build_udp_packet(UdpPacket{PRETEND_HOST, LOCAL_ADDRESS, PRETEND_PORT, ANNOUNCEMENT_PORT,
                                                   std::vector<std::uint8_t>(payload.begin(), payload.end())});
  log.line("injecting the announcement every second for " + std::to_string(seconds) +
           " s; open the LAN join list");
  while (Clock::now() < deadline) {
    // A full ring drops this one; the next comes a second later.
    if (auto injected = adapter->inject_packet(*datagram); !injected) return injected.failure();
    std::this_thread::sleep_for(PAUSE);
  }

  if (auto stopped = watcher->stop(); !stopped) return stopped;
  log.line("done; removing adapter");
  adapter.reset();  // the watcher's share is gone: this removes the adapter
  return {};
}

}  // namespace

std::string describe_into_adapter(float seconds, std::span<const std::uint8_t> bytes) {
  const auto packet = parse_udp_packet(bytes);
  if (!packet) return elapsed_text(seconds) + ": " + describe_packet(bytes);
  const bool join = packet->dst == PRETEND_HOST && packet->dst_port == GAME_PORT;
  const std::size_t shown = std::min(packet->payload.size(), SHOWN_BYTES);
  return elapsed_text(seconds) + (join ? " [JOIN?]" : "") + ": UDP " + format_ipv4(packet->src) + ":" +
         std::to_string(packet->src_port) + " -> " + format_ipv4(packet->dst) + ":" +
         std::to_string(packet->dst_port) + " len " + std::to_string(packet->payload.size()) + " | " +
         hex_bytes_spaced(std::span(packet->payload).first(shown));
}

Status adapter_test_command(std::span<const std::string> args) {
  auto started = parse_options_and_open_log(args);
  if (!started) return started.failure();
  auto& [options, log] = *started;

  auto outcome = run(options, log);
  if (!outcome) log.line("FAILED: " + outcome.error());
  return outcome;
}

}  // namespace corvessa
