#include "com_corvantis_TamberlynHelper/DNS/DNSEventLoopGroup.hpp"

#include <pthread.h>

namespace tamberlyn::helper::dns {

DNSEventLoopGroup::DNSEventLoopGroup(std::size_t threadCount) {
  if (threadCount == 0) threadCount = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threadCount; ++i) {
    // One thread per context: Asio can leave out its locking.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (std::size_t i = 0; i < threadCount; ++i) {
    threads_.emplace_back([context = contexts_[i].get()] {
      pthread_setname_np(pthread_self(), "dnsEngineLoop");
      context->run();
    });
  }
}

DNSEventLoopGroup::~DNSEventLoopGroup() {
  shutdownGracefully();
  // Completions still queued (aborted accepts and reads) can hold sockets of another loop: run
  // them while every loop is alive, so that none outlives the loop its socket belongs to.
  for (bool ran = true; ran;) {
    ran = false;
    for (auto& context : contexts_) {
      context->restart();
      if (context->poll() > 0) ran = true;
    }
  }
  contexts_.clear();
}

asio::io_context& DNSEventLoopGroup::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void DNSEventLoopGroup::shutdownGracefully() {
  for (auto& guard : work_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace tamberlyn::helper::dns
