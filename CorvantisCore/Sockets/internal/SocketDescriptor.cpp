#include "CorvantisCore/Sockets/internal/SocketDescriptor.hpp"

#include <cerrno>

#include <sys/eventfd.h>
#include <unistd.h>

namespace corvantis::internal {

SocketDescriptor::~SocketDescriptor() {
  // Owners close before they go; this covers a constructor that threw half-way.
  if (!descriptorClosed_) ::close(descriptor_);
  if (wake_ >= 0) ::close(wake_);
}

SocketDescriptor::Use::~Use() {
  if (owner_ != nullptr) owner_->release();
}

void SocketDescriptor::Use::checkOpen() const {
  if (owner_->isClosed()) throw SocketError::closed();
}

SocketDescriptor::Use SocketDescriptor::use() {
  std::lock_guard guard(mutex_);
  if (closed_.load()) throw SocketError::closed();
  ++inFlight_;
  return Use(this, descriptor_);
}

void SocketDescriptor::release() {
  bool closeNow = false;
  {
    std::lock_guard guard(mutex_);
    --inFlight_;
    if (closed_.load() && inFlight_ == 0 && !descriptorClosed_) {
      descriptorClosed_ = true;
      closeNow = true;
    }
  }
  if (closeNow) ::close(descriptor_);
}

int SocketDescriptor::wakeDescriptor() {
  std::lock_guard guard(mutex_);
  if (wake_ < 0) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) throw SocketError::systemCall("eventfd", errno);
    // A close that came before the wake descriptor existed must still be seen.
    if (closed_.load()) ::eventfd_write(wake_, 1);
  }
  return wake_;
}

SocketReadyEvents SocketDescriptor::wait(const Use& use, SocketWaitEvents events, std::optional<double> timeout,
                                         const platform::CancellationToken& token) {
  return waitForEvent(use.descriptor(), events, timeout, wakeDescriptor(), token);
}

void SocketDescriptor::pause(const Use&, double seconds, const platform::CancellationToken& token) {
  pauseSocket(seconds, wakeDescriptor(), token);
}

bool SocketDescriptor::close() {
  bool closeNow = false;
  int wake = -1;
  {
    std::lock_guard guard(mutex_);
    if (closed_.load()) return false;
    closed_.store(true);
    wake = wake_;
    if (inFlight_ == 0) {
      descriptorClosed_ = true;
      closeNow = true;
    }
  }
  // The wake descriptor is never closed before this object goes, so writing it is safe here.
  if (wake >= 0) ::eventfd_write(wake, 1);
  if (closeNow) ::close(descriptor_);
  return true;
}

}  // namespace corvantis::internal
