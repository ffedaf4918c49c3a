// The DNS engine's event loops: one Asio context run by one thread per processor core. Every
// channel (listener, accepted connection, upstream channel) runs on a strand of its own, so its
// handlers never run at the same time.
#pragma once

#include <cstddef>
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

  asio::io_context& context() { return context_; }
  DNSStrand makeStrand() { return asio::make_strand(context_); }
  std::size_t threadCount() const { return threads_.size(); }

  // Stops the loops and waits for their threads. Not from a loop thread.
  void shutdownGracefully();

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace tamberlyn::helper::dns
