#include "platform/dispatch/FileDescriptorSource.hpp"

#include <sys/epoll.h>

#include <mutex>
#include <utility>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/internal/FdMonitor.hpp"

namespace platform {

struct FileDescriptorSource::State {
  int fd;
  Kind kind;
  std::mutex mutex;
  std::shared_ptr<DispatchQueue> queue;
  std::function<void()> handler;
  std::function<void()> cancelHandler;
  std::uint64_t watch = 0;
  bool cancelled = false;
};

namespace {

void handleReady(const std::weak_ptr<FileDescriptorSource::State>& weak) {
  auto state = weak.lock();
  if (!state) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    handler = state->handler;
  }
  if (handler) handler();
  std::lock_guard lock(state->mutex);
  if (!state->cancelled) detail::FdMonitor::shared().rearm(state->watch);
}

}  // namespace

FileDescriptorSource::FileDescriptorSource(Passkey, int fd, Kind kind) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->kind = kind;
}

FileDescriptorSource::~FileDescriptorSource() { cancel(); }

std::shared_ptr<FileDescriptorSource> FileDescriptorSource::create(int fd, Kind kind,
                                                                   std::shared_ptr<DispatchQueue> queue,
                                                                   std::function<void()> handler) {
  auto source = std::make_shared<FileDescriptorSource>(Passkey{}, fd, kind);
  auto& state = source->state_;
  state->queue = std::move(queue);
  state->handler = std::move(handler);
  std::weak_ptr<State> weak = state;
  auto target = state->queue;
  std::lock_guard lock(state->mutex);
  state->watch = detail::FdMonitor::shared().add(fd, kind == Kind::read ? EPOLLIN : EPOLLOUT,
                                                 [weak, target] { target->async([weak] { handleReady(weak); }); });
  return source;
}

int FileDescriptorSource::fileDescriptor() const { return state_->fd; }

void FileDescriptorSource::setCancelHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  state_->cancelHandler = std::move(handler);
}

void FileDescriptorSource::cancel() {
  std::function<void()> cancelHandler;
  std::uint64_t watch;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    watch = state_->watch;
    cancelHandler = std::move(state_->cancelHandler);
  }
  detail::FdMonitor::shared().remove(watch);
  if (cancelHandler) state_->queue->async(std::move(cancelHandler));
}

bool FileDescriptorSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace platform
