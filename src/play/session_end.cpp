/*
 * Keeps a mutex-guarded list of running tasks and passes the session's end from its coroutine to a
 * waiting thread. A task wrapped by on_roll stays listed until its entry is destroyed. The waiter
 * sleeps until decided or finished wakes it; after a timeout, the names from running go into
 * stuck_text, whose message end_stuck_process prints before ending the process.
 */
#include "play/session_end.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/text.hpp"
#include "log/log.hpp"

namespace corvessa {

TaskRoll::Entry::Entry(std::shared_ptr<TaskRoll> roll, std::string name) : roll_(std::move(roll)) {
  const std::lock_guard guard(roll_->lock_);
  id_ = roll_->next_id_++;
  roll_->running_.emplace_back(id_, std::move(name));
}

TaskRoll::Entry::~Entry() {
  const std::lock_guard guard(roll_->lock_);
  std::erase_if(roll_->running_, [this](const auto& entry) { return entry.first == id_; });
}

std::vector<std::string> TaskRoll::running() const {
  const std::lock_guard guard(lock_);
  std::vector<std::string> names;
  names.reserve(running_.size());
  for (const auto& entry : running_) names.push_back(entry.second);
  return names;
}

boost::asio::awaitable<void> on_roll(std::shared_ptr<TaskRoll> roll, std::string name,
                                     boost::asio::awaitable<void> task) {
  // A local of this coroutine, so the name leaves the roll whether the task returns or throws.
  const TaskRoll::Entry entry(std::move(roll), std::move(name));
  co_await std::move(task);
}

void SessionEnd::decided() {
  {
    const std::lock_guard guard(lock_);
    decided_ = true;
  }
  changed_.notify_all();
}

void SessionEnd::finished(Status outcome) {
  {
    const std::lock_guard guard(lock_);
    outcome_ = std::move(outcome);
  }
  changed_.notify_all();
}

std::optional<Status> SessionEnd::wait(std::chrono::steady_clock::duration grace) {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return decided_ || outcome_.has_value(); });
  // The grace starts once the decision is seen, not when wait is called. A timeout leaves outcome_
  // untouched, so wait_finished can still follow.
  if (!changed_.wait_for(guard, grace, [this] { return outcome_.has_value(); })) return std::nullopt;
  return std::move(*outcome_);
}

Status SessionEnd::wait_finished() {
  std::unique_lock guard(lock_);
  changed_.wait(guard, [this] { return outcome_.has_value(); });
  // The optional stays engaged after the move, so the outcome can be taken only once.
  return std::move(*outcome_);
}

std::string stuck_text(std::chrono::steady_clock::duration grace, const std::vector<std::string>& running) {
  const std::string seconds = seconds_text(std::chrono::duration_cast<std::chrono::milliseconds>(grace));
  std::string names;
  for (const auto& name : running) names += (names.empty() ? "" : ", ") + name;
  if (names.empty()) names = "nothing on the roll";
  return "the session did not finish stopping within " + seconds + " s; still running: " + names;
}

void end_stuck_process(const std::string& text) {
  std::fprintf(stderr, "corvessa-launcher failed: %s\n", text.c_str());
  std::fflush(stderr);
  finish_console_lines();
  // Skips destructors and exit handlers, which could block on the stuck tasks.
  std::_Exit(1);
}

}  // namespace corvessa
