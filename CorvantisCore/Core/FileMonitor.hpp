// Tells its owner that something happened to one file or folder: writes, attribute or link
// changes, renames and moves, deletion. The handler is not told which.
//
//   auto monitor = FileMonitor::create(appFolder, queue);
//   monitor->start([] { ... check whether the folder is still where it was ... });
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {
class DispatchQueue;
class FileDescriptorSource;
}  // namespace platform

namespace corvantis {

class FileMonitor : public std::enable_shared_from_this<FileMonitor> {
 public:
  // Nothing when the path cannot be watched (missing, no permission).
  static std::shared_ptr<FileMonitor> create(const std::string& path, std::shared_ptr<platform::DispatchQueue> queue);

  ~FileMonitor();
  FileMonitor(const FileMonitor&) = delete;
  FileMonitor& operator=(const FileMonitor&) = delete;

  // At most once. The handler runs on the queue; a burst of changes may call it once. A
  // started monitor stays alive until stop().
  void start(std::function<void()> handler);
  void stop();

 private:
  struct Passkey {};

 public:
  FileMonitor(Passkey, int fileDescriptor, std::shared_ptr<platform::DispatchQueue> queue);

 private:
  std::shared_ptr<platform::FileDescriptorSource> source_;
  int fileDescriptor_;  // an inotify instance watching the one object
  bool started_ = false;
  std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace corvantis
