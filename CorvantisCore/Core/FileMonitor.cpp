#include "CorvantisCore/Core/FileMonitor.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/FileDescriptorSource.hpp"

namespace corvantis {

namespace {
// What a change to the object itself looks like; reads and opens are left out.
constexpr std::uint32_t kObjectEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                        IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
}  // namespace

std::shared_ptr<FileMonitor> FileMonitor::create(const std::string& path,
                                                 std::shared_ptr<platform::DispatchQueue> queue) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  // A watch follows the inode, so a renamed or moved object keeps reporting.
  if (inotify_add_watch(fd, path.c_str(), kObjectEvents) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<FileMonitor>(Passkey{}, fd, std::move(queue));
}

FileMonitor::FileMonitor(Passkey, int fileDescriptor, std::shared_ptr<platform::DispatchQueue> queue)
    : fileDescriptor_(fileDescriptor), queue_(std::move(queue)) {}

FileMonitor::~FileMonitor() {
  // Started monitors are kept alive by their source until stop() closed the descriptor.
  if (source_) source_->cancel();
  if (fileDescriptor_ >= 0) ::close(fileDescriptor_);
}

void FileMonitor::start(std::function<void()> handler) {
  if (started_) return;
  started_ = true;
  const int fd = fileDescriptor_;
  try {
    source_ = platform::FileDescriptorSource::create(
        fd, platform::FileDescriptorSource::Kind::read, queue_, [fd, handler = std::move(handler)] {
          // Drain everything pending, then tell the owner once.
          alignas(inotify_event) char buffer[4096];
          bool any = false;
          for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n > 0) {
              any = true;
              continue;
            }
            if (n < 0 && errno == EINTR) continue;
            break;
          }
          if (any && handler) handler();
        });
  } catch (const std::system_error&) {
    return;  // stays unstarted in effect; the destructor closes the descriptor
  }
  // The cancel handler holds the monitor, so a started monitor lives until it is stopped.
  source_->setCancelHandler([self = shared_from_this(), fd] {
    ::close(fd);
    self->fileDescriptor_ = -1;
  });
}

void FileMonitor::stop() {
  if (!source_) return;
  // cancel() stops watching at once and queues the cancel handler, which closes the descriptor.
  source_->cancel();
  source_.reset();
}

}  // namespace corvantis
