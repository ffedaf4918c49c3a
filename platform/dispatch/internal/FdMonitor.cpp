#include "platform/dispatch/internal/FdMonitor.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "platform/dispatch/internal/Threads.hpp"

namespace platform::detail {

struct FdMonitor::State {
  int epoll = -1;
  std::mutex mutex;
  struct Watch {
    int fd;  // our own duplicate, so the owner may close theirs at any time
    std::uint32_t events;
    std::function<void()> ready;
  };
  std::map<std::uint64_t, Watch> watches;
  std::uint64_t lastId = 0;
};

FdMonitor& FdMonitor::shared() {
  static FdMonitor* monitor = new FdMonitor();  // its thread outlives static destruction
  return *monitor;
}

FdMonitor::FdMonitor() : state_(new State()) {
  state_->epoll = epoll_create1(EPOLL_CLOEXEC);
  if (state_->epoll < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
  spawnThread([this] { run(); });
}

std::uint64_t FdMonitor::add(int fd, std::uint32_t events, std::function<void()> ready) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
  std::lock_guard lock(state_->mutex);
  std::uint64_t id = ++state_->lastId;
  epoll_event event{};
  event.events = events | EPOLLONESHOT;
  event.data.u64 = id;
  if (epoll_ctl(state_->epoll, EPOLL_CTL_ADD, copy, &event) != 0) {
    int error = errno;
    ::close(copy);
    throw std::system_error(error, std::generic_category(), "epoll_ctl");
  }
  state_->watches.emplace(id, State::Watch{copy, events, std::move(ready)});
  return id;
}

void FdMonitor::rearm(std::uint64_t id) {
  std::lock_guard lock(state_->mutex);
  auto it = state_->watches.find(id);
  if (it == state_->watches.end()) return;
  epoll_event event{};
  event.events = it->second.events | EPOLLONESHOT;
  event.data.u64 = id;
  epoll_ctl(state_->epoll, EPOLL_CTL_MOD, it->second.fd, &event);
}

void FdMonitor::remove(std::uint64_t id) {
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  auto it = state_->watches.find(id);
  if (it == state_->watches.end()) return;
  epoll_ctl(state_->epoll, EPOLL_CTL_DEL, it->second.fd, nullptr);
  ::close(it->second.fd);
  dropped = std::move(it->second.ready);
  state_->watches.erase(it);
}

void FdMonitor::run() {
  setThreadName("dispatch.fds");
  epoll_event events[32];
  for (;;) {
    int count = epoll_wait(state_->epoll, events, 32, -1);
    if (count < 0) continue;  // EINTR
    for (int i = 0; i < count; ++i) {
      std::function<void()> ready;
      {
        std::lock_guard lock(state_->mutex);
        auto it = state_->watches.find(events[i].data.u64);
        if (it == state_->watches.end()) continue;
        ready = it->second.ready;
      }
      ready();
    }
  }
}

}  // namespace platform::detail
