// Console lines on their way out, written by a thread of their own.
//
// A console can stall: a pipe whose reader stops reading, a log collector
// that restarts, a Windows console window in which the player has started
// selecting text (QuickEdit holds every write until the selection ends). A
// thread that logs must never wait for that, a network thread least of all:
// a session that waits for its console stops carrying the game. So lines
// wait in a bounded queue that the writer's thread writes out; a line that
// finds the queue full, or that the console refuses, is lost to the console
// and counted. Whoever keeps a file beside the console writes it at once, so
// the file keeps every line whatever the console does.
//
// Used by the launcher's Log (for standard output) and by the relay's log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa {

struct ConsoleSettings {
  // Where the lines go: a descriptor (Linux) or handle (Windows) that the
  // caller keeps open as long as the writer lives. None: the process's
  // standard output, looked up at each write.
  std::optional<std::intptr_t> output;
  // Lines that may wait at once. A console that keeps up leaves the queue
  // nearly empty, so this fills only while the console is stalled.
  std::size_t max_queued_lines = 8192;
  // Bytes of text that may wait at once, whichever bound comes first: lines
  // of someone else's making (a name, a relay's reason) can be long, and a
  // stalled console must not make the queue hold thousands of them.
  std::size_t max_queued_bytes = std::size_t{1} << 20;
  // How long finish() waits for a stalled console to take what is queued.
  std::chrono::milliseconds drain_limit{std::chrono::seconds(2)};
  // The line that says, once the console takes lines again, how many it
  // lost; without it lost lines are only counted.
  std::function<std::string(std::uint64_t lost)> lost_notice;
  // Counts lost lines too (the relay shows it as a metric); it must outlive
  // the writer.
  std::atomic<std::uint64_t>* lost_counter = nullptr;
};

class ConsoleWriter {
 public:
  explicit ConsoleWriter(ConsoleSettings settings = {});
  // finish().
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues text + line feed (CR LF on Windows, as the C runtime writes its
  // console streams). Any thread; never waits for the console. The line is
  // lost (and counted) when the queue is full (its lines or its bytes) or
  // finish() is under way. The
  // writer's thread is started with the first line after creation or after
  // finish().
  void line(std::string_view text);

  // Writes text as it is, no line end added, after every line queued before
  // it, and returns once the console has taken it: for a prompt, which must
  // be on the screen, after the lines before it, when the program waits for
  // the answer. Never lost for a full queue, and waits as long as the
  // console does, as a direct write would. Any thread.
  void write_now(std::string_view text);

  // Gives the console at most the drain limit to take every line queued so
  // far, then stops the writer's thread, counting what is left as lost. A
  // thread that a console holds past the limit cannot be stopped: it is left
  // to the end of the process, and the console takes no more lines from this
  // writer. Not from two threads at once.
  void finish();

  // Lines lost so far.
  std::uint64_t lost() const;

  // What the writer's thread shares with its handle (console_writer.cpp).
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvessa
