#include "CorvantisCore/Core/FileEventsMonitor.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/FileDescriptorSource.hpp"

namespace corvantis {

namespace {
constexpr auto kLatency = std::chrono::seconds(1);
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
}  // namespace

// One running stream. It holds its own copy of the handler, so a late batch never reaches
// the monitor, and it goes quiet the moment it is stopped.
struct FileEventsMonitor::Stream : std::enable_shared_from_this<FileEventsMonitor::Stream> {
  int fd = -1;
  std::string eventPath;
  std::string fileName;
  std::function<void()> handler;
  std::shared_ptr<platform::DispatchQueue> queue;
  std::shared_ptr<platform::FileDescriptorSource> source;
  std::atomic<bool> stopped{false};
  // Stream queue only: paths of the batch being gathered, in first-seen order.
  std::vector<std::string> pending;
  bool flushScheduled = false;

  void readable() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        std::string path = eventPath;
        if (event->len > 0) {
          if (!path.empty() && path.back() != '/') path += '/';
          path += event->name;  // zero-padded
        }
        bool seen = false;
        for (const auto& known : pending) seen = seen || known == path;
        if (!seen) pending.push_back(std::move(path));
        p += sizeof(inotify_event) + event->len;
      }
    }
    if (!pending.empty() && !flushScheduled) {
      flushScheduled = true;
      std::weak_ptr<Stream> weak = weak_from_this();
      queue->asyncAfter(kLatency, [weak] {
        if (auto self = weak.lock()) self->flush();
      });
    }
  }

  void flush() {
    flushScheduled = false;
    auto batch = std::move(pending);
    pending.clear();
    for (const auto& path : batch) {
      if (stopped.load()) return;
      const bool matches = path.size() >= fileName.size() &&
                           path.compare(path.size() - fileName.size(), fileName.size(), fileName) == 0;
      if (matches && handler) handler();
    }
  }
};

FileEventsMonitor::FileEventsMonitor(std::string eventPath, std::string fileName)
    : queue_(platform::DispatchQueue::create("FileEventsMonitor")),
      queueStream_(platform::DispatchQueue::create("FileEventsMonitor.Stream")),
      eventPath_(std::move(eventPath)),
      fileName_(std::move(fileName)) {}

FileEventsMonitor::~FileEventsMonitor() { stop(); }

void FileEventsMonitor::start(std::function<void()> handler) {
  queue_->sync([&] {
    if (streamRef_) return;
    handler_ = std::move(handler);
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (inotify_add_watch(fd, eventPath_.c_str(), kFolderEvents) < 0) {
      ::close(fd);
      return;
    }
    auto stream = std::make_shared<Stream>();
    stream->fd = fd;
    stream->eventPath = eventPath_;
    stream->fileName = fileName_;
    stream->handler = handler_;
    stream->queue = queueStream_;
    std::weak_ptr<Stream> weak = stream;
    try {
      stream->source = platform::FileDescriptorSource::create(fd, platform::FileDescriptorSource::Kind::read,
                                                              queueStream_, [weak] {
                                                                if (auto self = weak.lock()) self->readable();
                                                              });
    } catch (const std::system_error&) {
      ::close(fd);
      return;  // stays idle; a later start tries again
    }
    stream->source->setCancelHandler([fd] { ::close(fd); });
    streamRef_ = std::move(stream);
  });
}

void FileEventsMonitor::stop() {
  queue_->sync([&] {
    if (!streamRef_) return;
    streamRef_->stopped.store(true);
    streamRef_->source->cancel();
    streamRef_.reset();
  });
}

}  // namespace corvantis
