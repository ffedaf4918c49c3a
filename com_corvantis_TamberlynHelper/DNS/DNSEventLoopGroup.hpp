// The DNS engine's event loops: one Asio context per processor core, each run by its own thread.
// A channel (listener, accepted connection, upstream channel) belongs to one loop and runs on a
// strand there, so its handlers never run at the same time. An upstream channel lives on the loop
// of the listener channel that received its request, so a request and its answer stay on one
// thread; accepted connections are spread over the loops in turn.
//
// Nothing pending on one loop may hold a socket or timer of another: the loops are destroyed one
// after another.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio.hpp>

namespace tamberlyn::helper::dns {

using DNSStrand = asio::strand<asio::io_context::executor_type>;

class DNSEventLoopGroup {
 public:
  // Starts the threads at once. Zero means one per processor core.
  explicit DNSEventLoopGroup(std::size_t threadCount = 0);
  // Shuts down if not yet done; pending handlers (and what they hold) are released.
  ~DNSEventLoopGroup();
  DNSEventLoopGroup(const DNSEventLoopGroup&) = delete;
  DNSEventLoopGroup& operator=(const DNSEventLoopGroup&) = delete;

  // The loops in turn.
  asio::io_context& next();
  asio::io_context& loop(std::size_t index) { return *contexts_[index % contexts_.size()]; }
  DNSStrand makeStrand() { return asio::make_strand(next()); }
  std::size_t threadCount() const { return threads_.size(); }

  // Stops the loops and waits for their threads. Not from a loop thread.
  void shutdownGracefully();

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace tamberlyn::helper::dns
