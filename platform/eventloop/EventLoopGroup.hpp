// A group of event loops: one Asio context per processor core, each run by its own thread.
// A channel (listener, accepted connection, upstream channel) belongs to one loop and runs on a
// strand there, so its handlers never run at the same time. Accepted connections are spread
// over the loops in turn.
//
// Nothing pending on one loop may hold a socket or timer of another: the loops are destroyed one
// after another.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace platform {

using EventLoopStrand = asio::strand<asio::io_context::executor_type>;

class EventLoopGroup {
 public:
  // Starts the threads at once. Zero means one per processor core. `threadName` names the
  // threads (its first 15 characters).
  explicit EventLoopGroup(std::size_t threadCount = 0, const std::string& threadName = "eventLoop");
  // Shuts down if not yet done; pending handlers (and what they hold) are released.
  ~EventLoopGroup();
  EventLoopGroup(const EventLoopGroup&) = delete;
  EventLoopGroup& operator=(const EventLoopGroup&) = delete;

  // The loops in turn.
  asio::io_context& next();
  asio::io_context& loop(std::size_t index) { return *contexts_[index % contexts_.size()]; }
  EventLoopStrand makeStrand() { return asio::make_strand(next()); }
  std::size_t threadCount() const { return threads_.size(); }
  // Whether the calling thread is one of the group's.
  bool isLoopThread() const;

  // Stops the loops and waits for their threads. Not from a loop thread.
  void shutdownGracefully();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> threadIds_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace platform
