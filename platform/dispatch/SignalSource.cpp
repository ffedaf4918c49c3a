#include "platform/dispatch/SignalSource.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/internal/FdMonitor.hpp"

namespace platform {

struct SignalSource::State {
  int signalNumber;
  int fd = -1;
  std::mutex mutex;
  std::shared_ptr<DispatchQueue> queue;
  std::function<void()> handler;
  std::uint64_t watch = 0;
  bool cancelled = false;
};

namespace {

void handleSignal(const std::weak_ptr<SignalSource::State>& weak) {
  auto state = weak.lock();
  if (!state) return;
  std::function<void()> handler;
  bool received = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    // Signals that arrived together are reported once, as one event.
    signalfd_siginfo info;
    while (::read(state->fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) received = true;
    handler = state->handler;
  }
  if (received && handler) handler();
  std::lock_guard lock(state->mutex);
  if (!state->cancelled) detail::FdMonitor::shared().rearm(state->watch);
}

}  // namespace

SignalSource::SignalSource(Passkey, int signalNumber) : state_(std::make_shared<State>()) {
  state_->signalNumber = signalNumber;
}

SignalSource::~SignalSource() {
  cancel();
  if (state_->fd >= 0) ::close(state_->fd);
}

std::shared_ptr<SignalSource> SignalSource::create(int signalNumber, std::shared_ptr<DispatchQueue> queue,
                                                   std::function<void()> handler) {
  sigset_t set;
  sigemptyset(&set);
  if (sigaddset(&set, signalNumber) != 0) throw std::system_error(errno, std::generic_category(), "sigaddset");
  int error = pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_sigmask");
  auto source = std::make_shared<SignalSource>(Passkey{}, signalNumber);
  auto& state = source->state_;
  state->fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (state->fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
  state->queue = std::move(queue);
  state->handler = std::move(handler);
  std::weak_ptr<State> weak = state;
  auto target = state->queue;
  std::lock_guard lock(state->mutex);
  state->watch = detail::FdMonitor::shared().add(state->fd, EPOLLIN,
                                                 [weak, target] { target->async([weak] { handleSignal(weak); }); });
  return source;
}

int SignalSource::signalNumber() const { return state_->signalNumber; }

void SignalSource::cancel() {
  std::uint64_t watch;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    watch = state_->watch;
  }
  detail::FdMonitor::shared().remove(watch);
}

bool SignalSource::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

}  // namespace platform
