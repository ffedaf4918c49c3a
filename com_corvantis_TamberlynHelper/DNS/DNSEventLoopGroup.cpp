#include "com_corvantis_TamberlynHelper/DNS/DNSEventLoopGroup.hpp"

#include <pthread.h>

namespace tamberlyn::helper::dns {

DNSEventLoopGroup::DNSEventLoopGroup(std::size_t threadCount) : work_(asio::make_work_guard(context_)) {
  if (threadCount == 0) threadCount = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threadCount);
  for (std::size_t i = 0; i < threadCount; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "dnsEngineLoop");
      context_.run();
    });
  }
}

DNSEventLoopGroup::~DNSEventLoopGroup() { shutdownGracefully(); }

void DNSEventLoopGroup::shutdownGracefully() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace tamberlyn::helper::dns
