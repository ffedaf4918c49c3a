#include "platform/eventloop/EventLoopGroup.hpp"

#include <pthread.h>

#include <algorithm>

namespace platform {

EventLoopGroup::EventLoopGroup(std::size_t threadCount, const std::string& threadName) {
  if (threadCount == 0) threadCount = std::max(1u, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < threadCount; ++i) {
    // One thread per context: Asio can leave out its locking.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    work_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  const std::string name = threadName.substr(0, 15);
  for (std::size_t i = 0; i < threadCount; ++i) {
    threads_.emplace_back([context = contexts_[i].get(), name] {
      pthread_setname_np(pthread_self(), name.c_str());
      context->run();
    });
    threadIds_.push_back(threads_.back().get_id());
  }
}

EventLoopGroup::~EventLoopGroup() {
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

asio::io_context& EventLoopGroup::next() {
  return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

bool EventLoopGroup::isLoopThread() const {
  return std::find(threadIds_.begin(), threadIds_.end(), std::this_thread::get_id()) != threadIds_.end();
}

void EventLoopGroup::shutdownGracefully() {
  for (auto& guard : work_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

}  // namespace platform
