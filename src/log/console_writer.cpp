#include "log/console_writer.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "log/console_output.hpp"

namespace corvessa {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the platform lets a wait for the console be cut short, it is cut into
// steps this long, so the writer notices when it is told to give up.
constexpr std::chrono::milliseconds WAIT_STEP = 100ms;

// Past the drain limit, finish() tries this long to get the writer out of a
// console write (every INTERRUPT_EVERY) before it leaves it there.
constexpr std::chrono::milliseconds LEAVE_AFTER = 500ms;
constexpr std::chrono::milliseconds INTERRUPT_EVERY = 50ms;

struct Entry {
  std::string text;
  bool is_line;  // false: write_now()'s text, which no full queue loses
  // Lines lost right before this entry that no notice has told yet.
  std::uint64_t untold_before;
};

}  // namespace

struct ConsoleWriter::State {
  explicit State(ConsoleSettings s) : settings(std::move(s)) {}

  const ConsoleSettings settings;
  std::atomic<std::uint64_t> lost{0};

  std::mutex lock;
  std::condition_variable wake;      // for the writer: something to write, or finish()
  std::condition_variable progress;  // for write_now() and finish(): entries done, writer gone
  std::deque<Entry> queued;
  std::size_t queued_bytes = 0;  // the texts of `queued`
  std::uint64_t entries_queued = 0;  // ever, write_now()'s included
  std::uint64_t entries_done = 0;    // written, or lost
  // Lost lines since the last entry queued, not told yet.
  std::uint64_t untold = 0;
  std::optional<Clock::time_point> give_up_at;  // set by finish()
  bool running = false;
  // A writer that a console held past finish()'s limits is still in there.
  bool left_behind = false;
  std::intptr_t writer = 0;  // the running writer's thread, for interrupting it
  std::thread thread;
  // The console got part of a line before a write failed or was given up;
  // the next write ends that line first. The writer's thread alone uses it.
  bool cut_mid_line = false;

  bool tells_losses() const { return static_cast<bool>(settings.lost_notice); }
  bool has_untold() const { return untold > 0 && tells_losses(); }

  // Under the lock.
  void count_lost(std::uint64_t lines) {
    if (lines == 0) return;
    lost.fetch_add(lines, std::memory_order_relaxed);
    if (settings.lost_counter != nullptr) settings.lost_counter->fetch_add(lines, std::memory_order_relaxed);
    if (tells_losses()) untold += lines;
  }

  // Under the lock.
  void queue(std::string_view text, bool is_line) {
    queued.push_back(Entry{std::string(text), is_line, std::exchange(untold, 0)});
    queued_bytes += text.size();
    ++entries_queued;
  }

  // Under the lock: loses everything queued (finish() ran out of time).
  void lose_queued() {
    const auto lines = std::count_if(queued.begin(), queued.end(), [](const Entry& e) { return e.is_line; });
    count_lost(static_cast<std::uint64_t>(lines));
    entries_done += queued.size();
    queued.clear();
    queued_bytes = 0;
  }

  bool time_is_up() const { return give_up_at && Clock::now() >= *give_up_at; }
};

namespace {

// Writes as much of `bytes` as the console takes; the bytes written.
std::size_t write_all(ConsoleWriter::State& state, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    const auto n = console_output::write_some(state.settings.output, bytes.substr(written), WAIT_STEP);
    if (!n) return written;  // closed or gone bad: what is left is lost
    written += *n;
    if (*n == 0) {
      const std::lock_guard guard(state.lock);
      if (state.time_is_up()) return written;
    }
  }
  return written;
}

// The writer's thread. It holds the state itself, so a writer that finish()
// had to leave in a console write never touches freed memory.
void write_out(const std::shared_ptr<ConsoleWriter::State>& shared) {
  ConsoleWriter::State& state = *shared;
  std::unique_lock guard(state.lock);
  state.writer = console_output::this_thread();
  std::deque<Entry> batch;
  std::string bytes;
  std::vector<std::pair<std::size_t, bool>> ends;  // where each part ends; whether it is a line
  for (;;) {
    state.wake.wait(guard, [&] { return !state.queued.empty() || state.has_untold() || state.give_up_at; });
    if (state.time_is_up() || (state.give_up_at && state.queued.empty() && !state.has_untold())) {
      state.lose_queued();
      break;
    }
    // The whole queue in as few writes as the console takes. Lines lost since
    // the last entry was queued were lost after all of these.
    std::swap(batch, state.queued);
    state.queued_bytes = 0;
    const std::uint64_t untold_after = state.tells_losses() ? std::exchange(state.untold, 0) : 0;
    guard.unlock();

    bytes.clear();
    ends.clear();
    if (state.cut_mid_line) console_output::append(bytes, "\n");
    const auto tell = [&](std::uint64_t lines) {
      if (lines == 0) return;
      console_output::append(bytes, state.settings.lost_notice(lines));
      console_output::append(bytes, "\n");
      ends.emplace_back(bytes.size(), false);
    };
    for (const Entry& entry : batch) {
      tell(entry.untold_before);
      console_output::append(bytes, entry.text);
      if (entry.is_line) console_output::append(bytes, "\n");
      ends.emplace_back(bytes.size(), entry.is_line);
    }
    tell(untold_after);
    const std::size_t written = write_all(state, bytes);
    if (written < bytes.size() && written > 0) state.cut_mid_line = bytes[written - 1] != '\n';
    if (written == bytes.size()) state.cut_mid_line = false;
    const auto cut_short =
        std::count_if(ends.begin(), ends.end(), [&](const auto& end) { return end.second && end.first > written; });
    const std::size_t done = batch.size();
    batch.clear();

    guard.lock();
    state.count_lost(static_cast<std::uint64_t>(cut_short));
    state.entries_done += done;
    state.progress.notify_all();
  }
  console_output::release(std::exchange(state.writer, 0));
  state.running = false;
  state.progress.notify_all();
}

// For write_now() when there is no writer to go through: the caller's own
// thread waits for the console.
void write_directly(const ConsoleSettings& settings, std::string_view text) {
  std::string bytes;
  console_output::append(bytes, text);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto n = console_output::write_some(settings.output, rest, WAIT_STEP);
    if (!n) return;
    rest.remove_prefix(*n);
  }
}

void start_if_idle(const std::shared_ptr<ConsoleWriter::State>& state) {
  if (state->running) return;
  state->running = true;
  state->thread = std::thread([state] { write_out(state); });
}

}  // namespace

ConsoleWriter::ConsoleWriter(ConsoleSettings settings) : state_(std::make_shared<State>(std::move(settings))) {}

ConsoleWriter::~ConsoleWriter() { finish(); }

std::uint64_t ConsoleWriter::lost() const { return state_->lost.load(std::memory_order_relaxed); }

void ConsoleWriter::line(std::string_view text) {
  State& state = *state_;
  {
    const std::lock_guard guard(state.lock);
    // write_now()'s texts count too, though no full queue loses them: a
    // prompt waiting to be shown leaves less room for lines.
    const bool full = state.queued.size() >= state.settings.max_queued_lines ||
                      state.queued_bytes + text.size() > state.settings.max_queued_bytes;
    if (state.give_up_at || full) {
      state.count_lost(1);
      return;
    }
    state.queue(text, true);
    start_if_idle(state_);
  }
  state.wake.notify_one();
}

void ConsoleWriter::write_now(std::string_view text) {
  State& state = *state_;
  std::unique_lock guard(state.lock);
  if (state.give_up_at) {
    // finish() is under way, or its writer was left in a stalled console.
    guard.unlock();
    write_directly(state.settings, text);
    return;
  }
  state.queue(text, false);
  const std::uint64_t mine = state.entries_queued;
  start_if_idle(state_);
  state.wake.notify_one();
  state.progress.wait(guard, [&] { return state.entries_done >= mine || state.left_behind; });
}

void ConsoleWriter::finish() {
  State& state = *state_;
  std::unique_lock guard(state.lock);
  if (!state.running || state.give_up_at) return;
  const auto give_up_at = Clock::now() + state.settings.drain_limit;
  const auto leave_at = give_up_at + LEAVE_AFTER;
  state.give_up_at = give_up_at;
  state.wake.notify_all();
  while (state.running) {
    const auto now = Clock::now();
    if (now >= leave_at) break;
    if (now < give_up_at) {
      state.progress.wait_until(guard, give_up_at);
      continue;
    }
    // Time is up, and the writer is still in a console write: where that
    // wait cannot be cut into steps, it has to be ended from here.
    console_output::interrupt(state.writer);
    state.progress.wait_for(guard, INTERRUPT_EVERY);
  }
  std::thread thread = std::move(state.thread);
  if (state.running) {
    // A console that holds a write even against an interrupt: the process
    // must still be able to end, so the writer stays in there, holding the
    // state, and this console takes nothing more from us.
    state.left_behind = true;
    state.lose_queued();
    state.progress.notify_all();
    guard.unlock();
    thread.detach();
    return;
  }
  guard.unlock();
  thread.join();
  guard.lock();
  state.give_up_at.reset();
}

}  // namespace corvessa
