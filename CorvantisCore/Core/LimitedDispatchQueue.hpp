// A serial queue that drops work when too much is already waiting: at most maxQueueSize items
// are queued or running at once, and an item that finds no free slot is dropped silently.
//
//   corvantis::LimitedDispatchQueue changes("com.corvantis.Tamberlyn.networkChangeQueue", 1);
//   changes.async([] { ... });   // ignored while an earlier one is still pending
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"

namespace corvantis {

class LimitedDispatchQueue {
 public:
  // A maxQueueSize of 0 or less gives 2 slots.
  LimitedDispatchQueue(std::string label, long maxQueueSize);

  void async(std::function<void()> block);
  // The slot is taken now and held while the block waits for its deadline.
  void asyncAfter(platform::DispatchTime deadline, std::function<void()> block);

  const std::string& label() const { return queue_->label(); }
  // The serial queue the accepted work runs on.
  const std::shared_ptr<platform::DispatchQueue>& queue() const { return queue_; }

 private:
  std::function<void()> releasingSlot(std::function<void()> block) const;

  std::shared_ptr<platform::DispatchQueue> queue_;
  // Shared with queued items, which give their slot back even after this object is gone.
  std::shared_ptr<platform::DispatchSemaphore> semaphore_;
};

}  // namespace corvantis
