// What makes a session's end loud when it does not come: the roll of the
// session's tasks still running, by name, and the watch that, once the
// session has decided to end, gives its teardown a few seconds and
// otherwise says which tasks never ended. A teardown that hangs would leave
// the player with a silent console and the adapter up; a fault of this kind
// is to be seen, not waited out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace corvessa {

// The tasks of one session that have started and not yet ended. Any thread.
class TaskRoll {
 public:
  // On the roll from its making until it goes.
  class Entry {
   public:
    Entry(std::shared_ptr<TaskRoll> roll, std::string name);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry();

   private:
    std::shared_ptr<TaskRoll> roll_;
    std::uint64_t id_;
  };

  // The names, in the order the tasks started.
  std::vector<std::string> running() const;

 private:
  mutable std::mutex lock_;
  std::uint64_t next_id_ = 0;
  std::vector<std::pair<std::uint64_t, std::string>> running_;
};

// Runs `task` with `name` on the roll for as long as it runs. Cancelling the
// returned task cancels `task`.
boost::asio::awaitable<void> on_roll(std::shared_ptr<TaskRoll> roll, std::string name,
                                     boost::asio::awaitable<void> task);

// Between the session's coroutine, which says when it has decided to end
// and when it has ended, and the thread that waits for it. Any thread.
class SessionEnd {
 public:
  void decided();
  void finished(Status outcome);

  // Waits until the session has finished, or has decided to end and then
  // not finished within `grace`: then nothing (the session is stuck).
  std::optional<Status> wait(std::chrono::steady_clock::duration grace);
  // Waits until the session has finished, however long that takes.
  Status wait_finished();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool decided_ = false;
  std::optional<Status> outcome_;
};

// "the session did not finish stopping within {} s; still running: {}",
// the roll's names joined with ", ", or "nothing on the roll" when it is
// empty (then a runtime thread itself is blocked).
std::string stuck_text(std::chrono::steady_clock::duration grace, const std::vector<std::string>& running);

// What the player's launcher does with a session stuck in its end: it cannot
// be left behind, since its tasks use the process's runtime and the adapter
// stays up while they run. Standard error says why (the log already has),
// and the process ends with status 1; the system then removes the adapter
// with the process's handles.
[[noreturn]] void end_stuck_process(const std::string& text);

}  // namespace corvessa
