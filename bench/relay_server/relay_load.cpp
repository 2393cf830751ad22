// Load generator for corvessa-relay: R rooms of P members on loopback, every
// member broadcasting D datagrams a second for a bounded time. Prints the
// datagrams delivered per second, delivery latency (each payload carries its
// send time), drops from the relay's /metrics, and, for a relay it started,
// its peak resident memory and CPU time.
//
// The members are raw WebSocket clients after Beast's opening handshake: they
// write many frames per system call and parse frames straight out of large
// reads, so one generator thread can keep a relay thread saturated. The relay
// side is the real thing.
//
// With --congestion it measures instead what a member meets when it reads
// more slowly than its room sends (the age of what it receives) and what
// members that never read cost the kernel (/proc/net/sockstat, and the
// relay's send queues to them).
//
// usage: relay_load [--relay <exe> | --connect <host:port>] [--threads N]
//                   [--rooms R] [--members P] [--rate D] [--seconds S]
//                   [--payload BYTES] [--warmup S] [--tick-ms T]
//                   [--relay-cpu N] [--cpu N] [--stall-check S]
//        relay_load --cluster nats://HOST:PORT [same options]
//        relay_load --congestion 1 [--relay <exe>] [--seconds S] [--slow-read BYTES/S]
//                   [--slow-offer BYTES/S] [--deaf N] [--deaf-flood BYTES/S]
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "relay_frame/relay_frame.hpp"

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using beast::error_code;

struct Settings {
  std::string relay_exe = CORVESSA_RELAY_EXE;
  std::optional<std::string> connect;
  // --cluster: two relays, nodes "a" and "b" of a cluster on this NATS
  // server (JetStream on, started by whoever runs this), the members of
  // every room alternating between them, so every datagram crosses nodes
  // for half its receivers.
  std::optional<std::string> cluster;
  int threads = 1;
  int rooms = 50;
  int members = 4;
  double rate = 167;
  double seconds = 10;
  double warmup = 1;
  std::size_t payload = 100;
  // How often members send what they are due: at 1 ms every datagram goes out
  // on its own; longer ticks let each member send a few per write, which
  // spares the generator (one connection per member) most of its system calls.
  int tick_ms = 1;
  // Pinning the relay and the generator to CPUs of their own keeps them from
  // taking turns on one core, which on a small machine shows up as latency
  // the relay did not cause. -1 leaves the scheduler to choose.
  int relay_cpu = -1;
  int cpu = -1;
  double stall_check = 2;
  // --congestion: a slow reader and members that never read, in place of
  // the load run.
  bool congestion = false;
  double slow_read = 190'000;    // bytes a second the slow member reads
  double slow_offer = 560'000;   // payload bytes a second its room sends it
  int deaf = 64;                 // members that never read
  double deaf_flood = 900'000;   // payload bytes a second broadcast to them
};

[[noreturn]] void die(const std::string& message) {
  std::cerr << "relay_load: " << message << "\n";
  std::exit(1);
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; i += 2) {
    const std::string name = argv[i];
    if (i + 1 >= argc) die(name + " needs a value");
    const std::string value = argv[i + 1];
    if (name == "--relay") s.relay_exe = value;
    else if (name == "--connect") s.connect = value;
    else if (name == "--cluster") s.cluster = value;
    else if (name == "--threads") s.threads = std::stoi(value);
    else if (name == "--rooms") s.rooms = std::stoi(value);
    else if (name == "--members") s.members = std::stoi(value);
    else if (name == "--rate") s.rate = std::stod(value);
    else if (name == "--seconds") s.seconds = std::stod(value);
    else if (name == "--warmup") s.warmup = std::stod(value);
    else if (name == "--payload") s.payload = std::stoul(value);
    else if (name == "--tick-ms") s.tick_ms = std::stoi(value);
    else if (name == "--relay-cpu") s.relay_cpu = std::stoi(value);
    else if (name == "--cpu") s.cpu = std::stoi(value);
    else if (name == "--stall-check") s.stall_check = std::stod(value);
    else if (name == "--congestion") s.congestion = value != "0";
    else if (name == "--slow-read") s.slow_read = std::stod(value);
    else if (name == "--slow-offer") s.slow_offer = std::stod(value);
    else if (name == "--deaf") s.deaf = std::stoi(value);
    else if (name == "--deaf-flood") s.deaf_flood = std::stod(value);
    else die("unknown option " + name);
  }
  // Bounded in every dimension: this runs on shared machines.
  if (s.rooms < 1 || s.members < 2 || s.rooms * s.members > 10000) die("1..10000 members in rooms of 2 or more");
  if (s.seconds <= 0 || s.seconds > 120 || s.warmup < 0 || s.warmup > 30) die("--seconds up to 120, --warmup up to 30");
  if (s.rate <= 0 || s.rate > 100000) die("--rate between 0 and 100000");
  if (s.payload < 16 || s.payload > corvessa::MAX_DATAGRAM_PAYLOAD) die("--payload from 16 bytes");
  if (s.tick_ms < 1 || s.tick_ms > 100) die("--tick-ms from 1 to 100");
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (int cpu : {s.relay_cpu, s.cpu}) {
    if (cpu < -1 || cpu >= cpus) die("--cpu and --relay-cpu take a CPU from 0 to " + std::to_string(cpus - 1));
  }
  if (s.stall_check < 0 || s.stall_check > 30) die("--stall-check from 0 to 30 seconds");
  if (s.relay_cpu >= 0 && s.connect) die("--relay-cpu applies only to a relay this program starts");
  if (s.congestion && s.connect) die("--congestion needs a relay this program starts (it reads its sockets)");
  if (s.slow_read < 1000 || s.slow_offer < 1000 || s.deaf < 0 || s.deaf > 1000 || s.deaf_flood < 1000) {
    die("--slow-read, --slow-offer and --deaf-flood from 1000 bytes a second, --deaf up to 1000");
  }
  return s;
}

// Moves the calling thread onto one CPU; the threads and processes it starts
// from then on inherit that. False (with errno) when the CPU cannot be had.
bool pin_this_thread(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// `cpu` -1 leaves the scheduler to choose.
void pin(int cpu, const char* who) {
  if (cpu >= 0 && !pin_this_thread(cpu)) {
    die(std::string("cannot pin the ") + who + " to CPU " + std::to_string(cpu) + ": " + std::strerror(errno));
  }
}

// ------------------------------------------------------------------ the machine's own stalls
//
// On a virtual machine the host may take a vCPU away for milliseconds at a
// time, and a delivery caught in that shows up in the latency figures as if
// the relay had been slow. Before the relay starts, one thread per CPU sleeps
// 200 us at a time and records how late it wakes, so every run's figures
// come with the noise of the machine they were taken on.

struct Stalls {
  long over_1ms = 0;
  long over_2ms = 0;
  double worst_ms = 0;
};

std::vector<Stalls> measure_stalls(double seconds) {
  const long cpus = std::min(::sysconf(_SC_NPROCESSORS_ONLN), 64L);
  std::vector<Stalls> found(static_cast<std::size_t>(cpus));
  std::vector<std::thread> threads;
  for (long cpu = 0; cpu < cpus; ++cpu) {
    threads.emplace_back([&found, cpu, seconds] {
      // A CPU that cannot be had still gets a checker, one the scheduler places.
      pin_this_thread(static_cast<int>(cpu));
      Stalls& mine = found[static_cast<std::size_t>(cpu)];
      const auto nap = std::chrono::microseconds(200);
      const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      while (Clock::now() < until) {
        const auto before = Clock::now();
        std::this_thread::sleep_for(nap);
        const double late_ms = std::chrono::duration<double, std::milli>(Clock::now() - before - nap).count();
        mine.worst_ms = std::max(mine.worst_ms, late_ms);
        if (late_ms > 1) ++mine.over_1ms;
        if (late_ms > 2) ++mine.over_2ms;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return found;
}

// ------------------------------------------------------------------ relay process

struct RelayChild {
  pid_t pid = -1;
  std::uint16_t port = 0;
  std::thread drain;
};

// Whether the relay's --help mentions `option`.
bool relay_knows(const std::string& exe, const std::string& option) {
  const std::string command = "'" + exe + "' --help 2>/dev/null";
  FILE* help = ::popen(command.c_str(), "r");
  if (help == nullptr) return false;
  std::string text;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, help)) text.append(buffer, n);
  ::pclose(help);
  return text.find(option) != std::string::npos;
}

std::unique_ptr<RelayChild> start_relay(const Settings& s, const std::string& node = {}) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  // Every member comes from 127.0.0.1, so the per-address limits must let
  // them all in, with room for the /metrics requests. A relay of before
  // those limits existed (--relay, to compare builds) is not given them.
  const std::string connections = std::to_string(std::max(s.rooms * s.members, s.deaf + 8) + 16);
  std::vector<std::string> args = {s.relay_exe, "--listen", "127.0.0.1:0", "--threads", std::to_string(s.threads),
                                   "--max-connections", connections, "--max-connections-per-address", connections};
  if (relay_knows(s.relay_exe, "--connection-rate-per-address")) {
    args.insert(args.end(), {"--connection-rate-per-address", connections, "--max-seats-per-address", connections});
  }
  // The members here send far past what a game does: the per-member budgets
  // are lifted, so what is measured is the forwarding path, not the guard.
  const std::string unlimited = "1000000000000";
  for (const char* budget :
       {"--member-datagrams-per-second", "--member-bytes-per-second", "--member-deliveries-per-second"}) {
    if (relay_knows(s.relay_exe, budget)) {
      args.insert(args.end(), {budget, unlimited});
      std::printf("relay started with %s %s (per-member budget lifted)\n", budget, unlimited.c_str());
    }
  }
  if (s.cluster) args.insert(args.end(), {"--cluster", *s.cluster, "--node", node});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto child = std::make_unique<RelayChild>();
  if (::posix_spawn(&child->pid, s.relay_exe.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    die("cannot start " + s.relay_exe);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The start line gives the port; later lines (joins) are read and dropped.
  // A cluster node says it joined its cluster first.
  std::string line;
  char c;
  do {
    line.clear();
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  } while (line.rfind("cluster: ", 0) == 0);
  const auto colon = line.rfind(':');
  if (line.rfind("listening on ws://", 0) != 0 || colon == std::string::npos) die("relay said: " + line);
  child->port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
  child->drain = std::thread([fd = out[0]] {
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  });
  return child;
}

std::optional<std::uint64_t> status_kib(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1));
  }
  return std::nullopt;
}

// User plus system CPU time of a process, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ------------------------------------------------------------------ metrics

std::uint64_t metric(net::io_context& ioc, const std::string& host, const std::string& port, const std::string& sample) {
  beast::tcp_stream stream(ioc);
  tcp::resolver resolver(ioc);
  error_code ec;
  stream.connect(resolver.resolve(host, port, ec), ec);
  if (ec) die("metrics: " + ec.message());
  http::request<http::empty_body> request(http::verb::get, "/metrics", 11);
  request.set(http::field::host, host);
  http::write(stream, request, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response, ec);
  if (ec) die("metrics: " + ec.message());
  std::istringstream lines(response.body());
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(sample + " ", 0) == 0) return std::stoull(line.substr(sample.size() + 1));
  }
  die("no " + sample + " in /metrics");
}

// ------------------------------------------------------------------ members

struct Stats {
  bool measuring = false;
  std::uint64_t sent = 0;
  std::uint64_t delivered = 0;
  std::vector<std::uint32_t> latency_us = std::vector<std::uint32_t>(200'000);  // 1 us buckets up to 200 ms
  std::uint64_t slower = 0;
};

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

class Member {
 public:
  Member(tcp::socket socket, Stats& stats, const Settings& s)
      : socket_(std::move(socket)), stats_(stats), payload_size_(s.payload) {
    in_.resize(256 * 1024);
  }

  // Hello as one masked binary frame (mask key zero: the relay cannot tell,
  // and the generator saves the XOR).
  void queue_frame(const std::vector<std::uint8_t>& frame) {
    const std::size_t n = frame.size();
    pending_.push_back(0x82);
    if (n < 126) {
      pending_.push_back(static_cast<std::uint8_t>(0x80 | n));
    } else if (n < 65536) {
      pending_.push_back(0x80 | 126);
      pending_.push_back(static_cast<std::uint8_t>(n >> 8));
      pending_.push_back(static_cast<std::uint8_t>(n));
    } else {
      pending_.push_back(0x80 | 127);
      for (int shift = 56; shift >= 0; shift -= 8) pending_.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> shift));
    }
    pending_.insert(pending_.end(), {0, 0, 0, 0});
    pending_.insert(pending_.end(), frame.begin(), frame.end());
  }

  // Written straight into the outgoing bytes: at the default rate the
  // generator shares the machine with the relay, and every cycle it spends is
  // one the relay does not get.
  void queue_broadcast() {
    const std::size_t n = corvessa::DATAGRAM_HEADER_SIZE + payload_size_;
    const std::size_t at = pending_.size();
    const std::size_t header = n < 126 ? 2 : 4;  // --payload keeps n below 65536
    pending_.resize(at + header + 4 + n, 0);
    std::uint8_t* out = pending_.data() + at;
    out[0] = 0x82;
    if (header == 2) {
      out[1] = static_cast<std::uint8_t>(0x80 | n);
    } else {
      out[1] = 0x80 | 126;
      out[2] = static_cast<std::uint8_t>(n >> 8);
      out[3] = static_cast<std::uint8_t>(n);
    }
    std::uint8_t* frame = out + header + 4;  // after the zero mask key
    frame[0] = 5;
    frame[1] = frame[2] = 0xFF;
    frame[3] = 0x17, frame[4] = 0xE0, frame[5] = 0x17, frame[6] = 0xE0;  // 6112 -> 6112
    frame[7] = static_cast<std::uint8_t>(payload_size_ >> 24);
    frame[8] = static_cast<std::uint8_t>(payload_size_ >> 16);
    frame[9] = static_cast<std::uint8_t>(payload_size_ >> 8);
    frame[10] = static_cast<std::uint8_t>(payload_size_);
    const std::uint64_t stamp = now_ns();
    std::memcpy(frame + corvessa::DATAGRAM_HEADER_SIZE, &stamp, sizeof stamp);
    if (stats_.measuring) ++stats_.sent;
  }

  void flush() {
    if (writing_ || pending_.empty()) return;
    writing_ = true;
    std::swap(pending_, out_);
    net::async_write(socket_, net::buffer(out_), [this](error_code ec, std::size_t) {
      writing_ = false;
      out_.clear();
      if (ec) return fail(ec);
      flush();
    });
  }

  void start_reading() {
    socket_.async_read_some(net::buffer(in_.data() + used_, in_.size() - used_), [this](error_code ec, std::size_t n) {
      if (ec) return fail(ec);
      used_ += n;
      parse();
      start_reading();
    });
  }

  std::optional<std::uint16_t> welcome_id() const { return welcome_; }
  bool closed() const { return closed_; }
  std::uint64_t sent_total = 0;

 private:
  void fail(const error_code& ec) {
    if (!closed_ && ec != net::error::operation_aborted) std::cerr << "member connection ended: " << ec.message() << "\n";
    closed_ = true;
  }

  void parse() {
    std::size_t at = 0;
    while (used_ - at >= 2) {
      const std::uint8_t opcode = in_[at] & 0x0F;
      std::uint64_t length = in_[at + 1] & 0x7F;
      std::size_t header = 2;
      if (length == 126) {
        if (used_ - at < 4) break;
        length = (std::uint64_t(in_[at + 2]) << 8) | in_[at + 3];
        header = 4;
      } else if (length == 127) {
        if (used_ - at < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | in_[at + 2 + i];
        header = 10;
      }
      if (header + length > in_.size()) die("frame larger than the read buffer");
      if (used_ - at < header + length) break;
      const std::uint8_t* body = in_.data() + at + header;
      if (opcode == 8) closed_ = true;
      if (opcode == 2) message(body, static_cast<std::size_t>(length));
      at += header + static_cast<std::size_t>(length);
    }
    std::memmove(in_.data(), in_.data() + at, used_ - at);
    used_ -= at;
  }

  void message(const std::uint8_t* body, std::size_t size) {
    if (size == 3 && body[0] == 2) welcome_ = static_cast<std::uint16_t>((body[1] << 8) | body[2]);
    if (body[0] != 5 || size < corvessa::DATAGRAM_HEADER_SIZE + 8) return;
    std::uint64_t stamp;
    std::memcpy(&stamp, body + corvessa::DATAGRAM_HEADER_SIZE, sizeof stamp);
    if (!stats_.measuring) return;
    ++stats_.delivered;
    const std::uint64_t us = (now_ns() - stamp) / 1000;
    if (us < stats_.latency_us.size()) {
      ++stats_.latency_us[us];
    } else {
      ++stats_.slower;
    }
  }

  tcp::socket socket_;
  Stats& stats_;
  std::size_t payload_size_;
  std::vector<std::uint8_t> in_;
  std::size_t used_ = 0;
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> out_;
  bool writing_ = false;
  bool closed_ = false;
  std::optional<std::uint16_t> welcome_;
};

double percentile_ms(const Stats& stats, double fraction) {
  const std::uint64_t total = stats.delivered;
  if (total == 0) return 0;
  const auto wanted = static_cast<std::uint64_t>(fraction * static_cast<double>(total));
  std::uint64_t seen = 0;
  for (std::size_t us = 0; us < stats.latency_us.size(); ++us) {
    seen += stats.latency_us[us];
    if (seen > wanted) return static_cast<double>(us) / 1000.0;
  }
  return static_cast<double>(stats.latency_us.size()) / 1000.0;  // beyond the histogram
}

}  // namespace

// ------------------------------------------------------------------ congestion
//
// Blocking sockets on threads of their own: these members are few, and what
// is measured is the relay's queues and the kernel's buffers, not the
// generator's speed.

// A frame the way a client sends it: masked (with a zero key, as above).
void append_client_frame(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& frame) {
  const std::size_t n = frame.size();
  out.push_back(0x82);
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    // The largest datagrams' frames pass 65,535 bytes: the 64-bit length form.
    out.push_back(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(std::uint64_t(n) >> shift));
  }
  out.insert(out.end(), {0, 0, 0, 0});
  out.insert(out.end(), frame.begin(), frame.end());
}

// A datagram to `peer` whose payload starts with its send time.
std::vector<std::uint8_t> stamped_datagram(std::uint16_t peer, std::size_t payload) {
  std::vector<std::uint8_t> bytes(payload, 0x5A);
  const std::uint64_t stamp = now_ns();
  std::memcpy(bytes.data(), &stamp, sizeof stamp);
  return corvessa::encode_frame(corvessa::Datagram{peer, 6112, 6112, std::move(bytes)});
}

void send_all(tcp::socket& socket, const std::vector<std::uint8_t>& bytes) {
  error_code ec;
  net::write(socket, net::buffer(bytes), ec);
  if (ec) die("send: " + ec.message());
}

// Server frames (unmasked) out of a byte stream, as they complete.
class FrameReader {
 public:
  void add(const std::uint8_t* data, std::size_t n) { bytes_.insert(bytes_.end(), data, data + n); }
  // The next whole frame's payload; false when none is complete yet.
  bool next(std::vector<std::uint8_t>& payload) {
    if (bytes_.size() - at_ < 2) return compact(false);
    std::uint64_t length = bytes_[at_ + 1] & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (bytes_.size() - at_ < 4) return compact(false);
      length = (std::uint64_t(bytes_[at_ + 2]) << 8) | bytes_[at_ + 3];
      header = 4;
    } else if (length == 127) {
      if (bytes_.size() - at_ < 10) return compact(false);
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | bytes_[at_ + 2 + i];
      header = 10;
    }
    if (bytes_.size() - at_ < header + length) return compact(false);
    payload.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + header),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + header + length));
    at_ += header + static_cast<std::size_t>(length);
    return true;
  }

 private:
  bool compact(bool result) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(at_));
    at_ = 0;
    return result;
  }
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// A member of `room` on a blocking socket, its Welcome read; `receive_buffer`
// (0: the system's) is set before connecting so the window stays that small.
tcp::socket congestion_member(net::io_context& ioc, const tcp::resolver::results_type& endpoints,
                              const std::string& host, const std::string& port, const std::string& room,
                              const std::string& player, int receive_buffer) {
  websocket::stream<beast::tcp_stream> ws(ioc);
  auto& socket = beast::get_lowest_layer(ws).socket();
  error_code ec;
  socket.open(tcp::v4(), ec);
  if (!ec && receive_buffer > 0) socket.set_option(net::socket_base::receive_buffer_size(receive_buffer), ec);
  if (!ec) net::connect(socket, endpoints, ec);
  if (ec) die("connect: " + ec.message());
  socket.set_option(tcp::no_delay(true));
  ws.handshake(host + ":" + port, "/", ec);
  if (ec) die("handshake: " + ec.message());
  tcp::socket raw = beast::get_lowest_layer(ws).release_socket();
  std::vector<std::uint8_t> hello;
  append_client_frame(hello, corvessa::encode_frame(corvessa::Hello{corvessa::PROTOCOL_VERSION, room, player}));
  send_all(raw, hello);
  FrameReader reader;
  std::vector<std::uint8_t> frame;
  std::uint8_t buffer[512];
  // Byte by byte up to the Welcome, so nothing after it is taken from the socket.
  while (!(reader.next(frame) && !frame.empty() && frame[0] == 2)) {
    const std::size_t n = raw.read_some(net::buffer(buffer, 1), ec);
    if (ec) die("no Welcome: " + ec.message());
    reader.add(buffer, n);
  }
  return raw;
}

std::optional<std::uint64_t> sockstat_tcp_pages() {
  std::ifstream sockstat("/proc/net/sockstat");
  std::string line;
  while (std::getline(sockstat, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const auto at = line.find(" mem ");
    if (at != std::string::npos) return std::stoull(line.substr(at + 5));
  }
  return std::nullopt;
}

// Bytes the relay's sockets on `relay_port` hold unsent to the given client
// ports, and bytes those clients hold unread, from /proc/net/tcp.
struct Queued {
  std::uint64_t relay_unsent = 0;
  std::uint64_t clients_unread = 0;
};
Queued queued_between(std::uint16_t relay_port, const std::vector<std::uint16_t>& client_ports) {
  Queued queued;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  const auto port_of = [](const std::string& address) {
    return static_cast<std::uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
  };
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = queues.find(':');
    const std::uint64_t tx = std::stoull(queues.substr(0, colon), nullptr, 16);
    const std::uint64_t rx = std::stoull(queues.substr(colon + 1), nullptr, 16);
    const bool to_client = std::find(client_ports.begin(), client_ports.end(), port_of(remote)) != client_ports.end();
    const bool from_client = std::find(client_ports.begin(), client_ports.end(), port_of(local)) != client_ports.end();
    if (port_of(local) == relay_port && to_client) queued.relay_unsent += tx;
    if (from_client && port_of(remote) == relay_port) queued.clients_unread += rx;
  }
  return queued;
}

double sorted_at(std::vector<double>& values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

void run_congestion(const Settings& s, const std::string& host, const std::string& port) {
  net::io_context ioc;
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(host, port);
  net::io_context http_ioc;
  const std::string queue_full = "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}";
  constexpr std::size_t PAYLOAD = 1000;
  constexpr int SENDERS = 3;
  const auto seconds = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));

  // ---- a member that reads more slowly than its room sends it
  tcp::socket slow = congestion_member(ioc, endpoints, host, port, "slow", "slow", 16 * 1024);
  std::vector<tcp::socket> senders;
  for (int i = 0; i < SENDERS; ++i) {
    senders.push_back(congestion_member(ioc, endpoints, host, port, "slow", "sender" + std::to_string(i), 0));
  }
  const std::uint64_t drops_before = metric(http_ioc, host, port, queue_full);
  const auto started = Clock::now();
  const auto until = started + seconds;
  const auto measure_from = started + seconds / 2;  // the queues have filled by then
  std::vector<double> ages_ms;
  std::uint64_t read_bytes = 0;
  std::thread reader([&] {
    FrameReader frames;
    std::vector<std::uint8_t> frame;
    std::vector<std::uint8_t> buffer(64 * 1024);
    const auto tick = std::chrono::milliseconds(10);
    auto next = Clock::now();
    while (Clock::now() < until) {
      std::this_thread::sleep_until(next);
      next += tick;
      // What the member may read this tick, at its rate.
      std::size_t allowed = static_cast<std::size_t>(s.slow_read * 0.010);
      while (allowed > 0) {
        const ssize_t n = ::recv(slow.native_handle(), buffer.data(), std::min(allowed, buffer.size()), MSG_DONTWAIT);
        if (n <= 0) break;
        allowed -= static_cast<std::size_t>(n);
        read_bytes += static_cast<std::uint64_t>(n);
        frames.add(buffer.data(), static_cast<std::size_t>(n));
      }
      while (frames.next(frame)) {
        if (frame.size() < corvessa::DATAGRAM_HEADER_SIZE + 8 || frame[0] != 5) continue;
        std::uint64_t stamp;
        std::memcpy(&stamp, frame.data() + corvessa::DATAGRAM_HEADER_SIZE, sizeof stamp);
        if (Clock::now() >= measure_from) ages_ms.push_back(static_cast<double>(now_ns() - stamp) / 1e6);
      }
    }
  });
  {
    // Each sender its share, a datagram of PAYLOAD bytes at a time.
    const double per_sender = s.slow_offer / PAYLOAD / SENDERS;
    std::vector<std::uint64_t> sent(SENDERS, 0);
    while (Clock::now() < until) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
      for (int i = 0; i < SENDERS; ++i) {
        std::vector<std::uint8_t> out;
        while (sent[i] < static_cast<std::uint64_t>(elapsed * per_sender)) {
          append_client_frame(out, stamped_datagram(0, PAYLOAD));
          ++sent[i];
        }
        if (!out.empty()) send_all(senders[i], out);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  reader.join();
  const std::uint64_t slow_drops = metric(http_ioc, host, port, queue_full) - drops_before;
  const double received_per_second = static_cast<double>(ages_ms.size()) / (s.seconds / 2);
  std::printf("slow reader   reads %.0f B/s; its room sends it %.0f B/s in %zu-byte datagrams, for %.0f s\n",
              s.slow_read, s.slow_offer, PAYLOAD, s.seconds);
  std::printf("              age of what it received in the last %.0f s: p50 %.0f ms, p99 %.0f ms, max %.0f ms "
              "(%.0f datagrams/s; the relay dropped %llu for its full queue)\n",
              s.seconds / 2, sorted_at(ages_ms, 0.5), sorted_at(ages_ms, 0.99), sorted_at(ages_ms, 1.0),
              received_per_second, static_cast<unsigned long long>(slow_drops));
  slow.close();
  senders.clear();

  // ---- members that never read, with a room that floods them
  if (s.deaf == 0) return;
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the closed ones gone
  const auto pages_before = sockstat_tcp_pages();
  std::vector<tcp::socket> deaf;
  std::vector<std::uint16_t> deaf_ports;
  constexpr int DEAF_RECEIVE_BUFFER = 4096;
  for (int i = 0; i < s.deaf; ++i) {
    deaf.push_back(congestion_member(ioc, endpoints, host, port, "deaf", "deaf" + std::to_string(i),
                                     DEAF_RECEIVE_BUFFER));
    deaf_ports.push_back(deaf.back().local_endpoint().port());
  }
  tcp::socket flooder = congestion_member(ioc, endpoints, host, port, "deaf", "flooder", 0);
  const auto flood_started = Clock::now();
  const auto flood_until = flood_started + seconds;
  std::uint64_t flooded = 0;
  while (Clock::now() < flood_until) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - flood_started).count();
    std::vector<std::uint8_t> out;
    while (flooded < static_cast<std::uint64_t>(elapsed * s.deaf_flood / PAYLOAD)) {
      append_client_frame(out, stamped_datagram(corvessa::EVERY_PEER, PAYLOAD));
      ++flooded;
    }
    if (!out.empty()) send_all(flooder, out);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto pages_after = sockstat_tcp_pages();
  const Queued queued = queued_between(static_cast<std::uint16_t>(std::stoi(port)), deaf_ports);
  const double page_kib = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
  std::printf("never read    %d members (receive buffer %d bytes, set before connecting), their room broadcasting "
              "%.0f B/s for %.0f s\n",
              s.deaf, DEAF_RECEIVE_BUFFER, s.deaf_flood, s.seconds);
  std::printf("              the relay's sockets hold %.0f KiB unsent to them, %.0f KiB each; they hold %.0f KiB unread "
              "each\n",
              static_cast<double>(queued.relay_unsent) / 1024.0,
              static_cast<double>(queued.relay_unsent) / 1024.0 / s.deaf,
              static_cast<double>(queued.clients_unread) / 1024.0 / s.deaf);
  if (pages_before && pages_after) {
    const double grown_kib = (static_cast<double>(*pages_after) - static_cast<double>(*pages_before)) * page_kib;
    std::printf("              TCP memory (/proc/net/sockstat, both ends): +%.0f KiB, %.0f KiB per member\n", grown_kib,
                grown_kib / s.deaf);
  }
}

int main(int argc, char** argv) {
  const Settings s = parse(argc, argv);
  std::vector<Stalls> stalls;
  if (s.stall_check > 0) stalls = measure_stalls(s.stall_check);
  // The relay inherits our CPU set at its start, before it makes any thread
  // of its own; then we take ours.
  cpu_set_t everywhere;
  if (::sched_getaffinity(0, sizeof everywhere, &everywhere) != 0) die("cannot read the CPU set");
  pin(s.relay_cpu, "relay");
  std::unique_ptr<RelayChild> relay;
  std::string host = "127.0.0.1";
  std::string port;
  if (s.connect) {
    const auto colon = s.connect->rfind(':');
    host = s.connect->substr(0, colon);
    port = s.connect->substr(colon + 1);
  } else {
    relay = start_relay(s, "a");
    port = std::to_string(relay->port);
  }
  // The second node of a cluster run, on the same CPU as the first.
  std::unique_ptr<RelayChild> relay_b;
  std::string port_b = port;
  if (s.cluster && relay) {
    relay_b = start_relay(s, "b");
    port_b = std::to_string(relay_b->port);
  }
  if (::sched_setaffinity(0, sizeof everywhere, &everywhere) != 0) die("cannot restore the CPU set");
  pin(s.cpu, "generator");
  if (s.congestion) {
    std::printf("relay congestion: relay --threads %d\n", s.threads);
    run_congestion(s, host, port);
    if (relay) {
      ::kill(relay->pid, SIGTERM);
      int status = 0;
      ::waitpid(relay->pid, &status, 0);
      relay->drain.join();
    }
    return 0;
  }
  std::optional<std::uint64_t> idle_rss;
  if (relay) idle_rss = status_kib(relay->pid, "VmRSS");
  std::optional<std::uint64_t> idle_rss_b;
  if (relay_b) idle_rss_b = status_kib(relay_b->pid, "VmRSS");

  net::io_context ioc(1);
  Stats stats;
  tcp::resolver resolver(ioc);
  const auto endpoints = resolver.resolve(host, port);
  const auto endpoints_b = resolver.resolve(host, port_b);
  std::vector<std::unique_ptr<Member>> members;
  const int total = s.rooms * s.members;
  int members_b = 0;  // of a cluster run's node b; node a has the rest
  members.reserve(static_cast<std::size_t>(total));
  for (int room = 0; room < s.rooms; ++room) {
    for (int i = 0; i < s.members; ++i) {
      websocket::stream<beast::tcp_stream> ws(ioc);
      error_code ec;
      const bool on_b = relay_b && i % 2 == 1;
      members_b += on_b ? 1 : 0;
      beast::get_lowest_layer(ws).connect(on_b ? endpoints_b : endpoints, ec);
      if (ec) die("connect: " + ec.message());
      beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
      ws.handshake(host + ":" + port, "/", ec);
      if (ec) die("handshake: " + ec.message());
      // The relay sends nothing before our Hello, so Beast holds no bytes of ours.
      auto member = std::make_unique<Member>(beast::get_lowest_layer(ws).release_socket(), stats, s);
      member->queue_frame(corvessa::encode_frame(
          corvessa::Hello{corvessa::PROTOCOL_VERSION, "room" + std::to_string(room), "p" + std::to_string(i)}));
      member->flush();
      member->start_reading();
      members.push_back(std::move(member));
    }
  }
  const auto joined_by = Clock::now() + std::chrono::seconds(30);
  while (std::any_of(members.begin(), members.end(), [](const auto& m) { return !m->welcome_id(); })) {
    if (Clock::now() > joined_by) die("members not welcomed within 30 s");
    ioc.run_for(std::chrono::milliseconds(10));
  }
  const std::string queue_full = "corvessa_relay_datagrams_dropped_total{reason=\"queue_full\"}";
  const std::string forwarded = "corvessa_relay_datagrams_forwarded_total";
  net::io_context http_ioc;
  std::optional<std::uint64_t> joined_rss;
  if (relay) joined_rss = status_kib(relay->pid, "VmRSS");
  std::optional<std::uint64_t> joined_rss_b;
  if (relay_b) joined_rss_b = status_kib(relay_b->pid, "VmRSS");
  // What both nodes of a cluster run did, or the one relay's.
  const auto both = [&](const std::string& sample) {
    return metric(http_ioc, host, port, sample) + (relay_b ? metric(http_ioc, host, port_b, sample) : 0);
  };
  const auto relays_cpu = [&] {
    return (relay ? cpu_seconds(relay->pid) : 0) + (relay_b ? cpu_seconds(relay_b->pid) : 0);
  };
  const std::string cluster_sent = "corvessa_relay_cluster_messages_total{direction=\"sent\"}";
  std::uint64_t cluster_sent_before = 0;


  // Paced sending: every tick each member sends what it is due by then. Each
  // member's schedule is shifted by its own fraction of one period, as
  // independent players' would be; in phase, all of them would send in the
  // same tick and the figures would measure how long the relay takes to
  // drain one synchronised burst rather than its delivery latency.
  std::vector<double> phase(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) phase[i] = static_cast<double>(i) / static_cast<double>(members.size());
  const auto started = Clock::now();
  const auto measure_from = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.warmup));
  const auto measure_until = measure_from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.seconds));
  std::uint64_t drops_before = 0;
  std::uint64_t forwarded_before = 0;
  double cpu_before = 0;
  double own_cpu_before = 0;
  bool measuring_started = false;
  net::steady_timer tick(ioc);
  std::function<void(error_code)> on_tick = [&](error_code) {
    const auto now = Clock::now();
    if (!measuring_started && now >= measure_from) {
      measuring_started = true;
      drops_before = both(queue_full);
      forwarded_before = both(forwarded);
      if (relay_b) cluster_sent_before = both(cluster_sent);
      if (relay) cpu_before = relays_cpu();
      own_cpu_before = cpu_seconds(::getpid());
      stats.measuring = true;
    }
    if (now >= measure_until) {
      stats.measuring = false;
      return;
    }
    const double elapsed = std::chrono::duration<double>(now - started).count();
    for (std::size_t i = 0; i < members.size(); ++i) {
      auto& member = members[i];
      const auto due = static_cast<std::uint64_t>(elapsed * s.rate + phase[i]);
      while (member->sent_total < due) {
        member->queue_broadcast();
        ++member->sent_total;
      }
      member->flush();
    }
    tick.expires_at(tick.expiry() + std::chrono::milliseconds(s.tick_ms));
    tick.async_wait(on_tick);
  };
  tick.expires_at(started);
  tick.async_wait(on_tick);
  while (Clock::now() < measure_until) ioc.run_for(std::chrono::milliseconds(50));
  const double cpu_used = relay ? relays_cpu() - cpu_before : 0;
  // The generator's own share: latency is taken when it reads, so a
  // generator near a full core adds delay of its own to the figures.
  const double own_cpu_used = cpu_seconds(::getpid()) - own_cpu_before;
  // Let what is in flight arrive (not counted), then read the relay's counters.
  ioc.run_for(std::chrono::milliseconds(300));
  const std::uint64_t drops = both(queue_full) - drops_before;
  const std::uint64_t relay_forwarded = both(forwarded) - forwarded_before;
  const std::uint64_t cross_node = relay_b ? both(cluster_sent) - cluster_sent_before : 0;

  const double offered = stats.sent * static_cast<double>(s.members - 1) / s.seconds;
  std::printf("relay load: %d rooms x %d members, %.0f datagrams/s each by broadcast (sent every %d ms), %zu-byte payloads, %.0f s (+%.0f s warm-up), relay --threads %d\n",
              s.rooms, s.members, s.rate, s.tick_ms, s.payload, s.seconds, s.warmup, s.threads);
  if (s.relay_cpu >= 0 || s.cpu >= 0) {
    const auto where = [](int cpu) { return cpu < 0 ? std::string("any CPU") : "CPU " + std::to_string(cpu); };
    std::printf("pinned      relay on %s, generator on %s\n", where(s.relay_cpu).c_str(), where(s.cpu).c_str());
  }
  if (!stalls.empty()) {
    std::printf("machine     idle for %.0f s before the run, woken late:", s.stall_check);
    for (std::size_t cpu = 0; cpu < stalls.size(); ++cpu) {
      std::printf("%s cpu%zu %ld times by over 1 ms, %ld over 2 ms, worst %.1f ms", cpu ? ";" : "", cpu,
                  stalls[cpu].over_1ms, stalls[cpu].over_2ms, stalls[cpu].worst_ms);
    }
    std::printf("\n");
  }
  if (relay_b) {
    std::printf("cluster     nodes a and b on %s, members alternating between them\n", s.cluster->c_str());
  }
  std::printf("offered     %10.0f datagrams/s to members\n", offered);
  std::printf("delivered   %10.0f datagrams/s (relay wrote %.0f/s)\n", stats.delivered / s.seconds,
              relay_forwarded / s.seconds);
  std::printf("latency     p50 %.3f ms  p99 %.3f ms  (%llu over 200 ms)\n", percentile_ms(stats, 0.50),
              percentile_ms(stats, 0.99), static_cast<unsigned long long>(stats.slower));
  std::printf("dropped     %llu for full queues\n", static_cast<unsigned long long>(drops));
  std::printf("generator   %.0f%% of one core\n", 100.0 * own_cpu_used / s.seconds);
  if (relay) {
    const auto hwm = status_kib(relay->pid, "VmHWM");
    std::printf("relay cpu   %.0f%% of one core%s\n", 100.0 * cpu_used / s.seconds, relay_b ? " (both nodes)" : "");
    if (relay_b) {
      std::printf("cross-node  %.0f messages/s published to NATS (each a datagram for the other node), %.0f per second of relay CPU\n",
                  cross_node / s.seconds, cpu_used > 0 ? cross_node / cpu_used : 0.0);
      const auto joined_b = joined_rss_b.value_or(0);
      const auto idle_b = idle_rss_b.value_or(0);
      std::printf("node b mem  idle %llu KiB, after joins %llu KiB: %.1f KiB per member of its own\n",
                  static_cast<unsigned long long>(idle_b), static_cast<unsigned long long>(joined_b),
                  static_cast<double>(joined_b - idle_b) / std::max(members_b, 1));
    }
    if (hwm && idle_rss && joined_rss) {
      std::printf("relay mem   VmHWM %llu KiB; idle %llu KiB, after joins %llu KiB: %.1f KiB per member joined, %.1f KiB per member at peak\n",
                  static_cast<unsigned long long>(*hwm), static_cast<unsigned long long>(*idle_rss),
                  static_cast<unsigned long long>(*joined_rss),
                  static_cast<double>(*joined_rss - *idle_rss) / (total - members_b),
                  static_cast<double>(*hwm - *idle_rss) / (total - members_b));
    }
    ::kill(relay->pid, SIGTERM);
    if (relay_b) ::kill(relay_b->pid, SIGTERM);
  }
  members.clear();
  for (auto* child : {relay.get(), relay_b.get()}) {
    if (child == nullptr) continue;
    int status = 0;
    ::waitpid(child->pid, &status, 0);
    child->drain.join();
  }
  return 0;
}
