// Starting the game and noticing when it closes. The launcher never ends the
// game: stopping the watch leaves the game running.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/result.hpp"

namespace corvessa {

// Where the game starts: the folder part of its path, taken as written. A
// path without any parent (a root) gives "."; a bare file name gives the
// empty path, meaning the launcher's own working folder.
std::filesystem::path game_working_folder(const std::filesystem::path& executable);

// What the play session needs of the game it started: to hear that it
// closed, and to stop listening when the session ends first.
class GameWatch {
 public:
  virtual ~GameWatch() = default;

  // Completes with true when the game has exited, with false when the watch
  // was stopped. One waiter at a time; it occupies no thread while waiting.
  virtual boost::asio::awaitable<bool> exited() = 0;

  // Stops the watch; the game keeps running. Call on the watch's executor.
  virtual void stop_watching() = 0;

 protected:
  GameWatch() = default;
  GameWatch(const GameWatch&) = default;
  GameWatch& operator=(const GameWatch&) = default;
};

class RunningGame final : public GameWatch {
 public:
  // Starts `executable` with no arguments, the launcher's environment and
  // console, in game_working_folder. With a `token` (Windows: a primary
  // token, PlayerAccount::game_token) it runs as that token's user, with
  // that user's environment; 0: with the launcher's own rights. Fails with
  // the system's error text. The watch runs on `executor`.
  static Result<RunningGame> start(const boost::asio::any_io_executor& executor,
                                   const std::filesystem::path& executable, std::intptr_t token = 0);

  RunningGame(RunningGame&&) noexcept;
  RunningGame& operator=(RunningGame&&) noexcept;
  ~RunningGame() override;

  boost::asio::awaitable<bool> exited() override;
  void stop_watching() override;

  struct Impl;
  explicit RunningGame(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvessa
