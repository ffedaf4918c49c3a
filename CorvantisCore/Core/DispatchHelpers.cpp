#include "CorvantisCore/Core/DispatchHelpers.hpp"

#include <cstdio>
#include <mutex>

#include "platform/dispatch/DispatchQueue.hpp"

namespace corvantis {

namespace {

const platform::DispatchSpecificKey<bool> kMainQueueKey;

}  // namespace

void syncOnMain(const std::function<void()>& block) {
  static std::once_flag marked;
  std::call_once(marked, [] { platform::DispatchQueue::main()->setSpecific(kMainQueueKey, true); });

  if (platform::DispatchQueue::getCurrentSpecific(kMainQueueKey)) {
    block();
    return;
  }
  if (!platform::DispatchQueue::isMainThread()) {
    platform::DispatchQueue::main()->sync(block);
    return;
  }
  std::fputs("Warning: syncOnMain called on main thread but not main dispatch queue.\n", stdout);
  std::fflush(stdout);
  block();
}

}  // namespace corvantis
