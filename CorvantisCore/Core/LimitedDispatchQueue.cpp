#include "CorvantisCore/Core/LimitedDispatchQueue.hpp"

namespace corvantis {

LimitedDispatchQueue::LimitedDispatchQueue(std::string label, long maxQueueSize)
    : queue_(platform::DispatchQueue::create(std::move(label))),
      semaphore_(std::make_shared<platform::DispatchSemaphore>(maxQueueSize > 0 ? maxQueueSize : 2)) {}

std::function<void()> LimitedDispatchQueue::releasingSlot(std::function<void()> block) const {
  return [semaphore = semaphore_, block = std::move(block)] {
    block();
    semaphore->signal();
  };
}

void LimitedDispatchQueue::async(std::function<void()> block) {
  if (!semaphore_->tryWait()) return;
  queue_->async(releasingSlot(std::move(block)));
}

void LimitedDispatchQueue::asyncAfter(platform::DispatchTime deadline, std::function<void()> block) {
  if (!semaphore_->tryWait()) return;
  queue_->asyncAfter(deadline, releasingSlot(std::move(block)));
}

}  // namespace corvantis
