// Watches a folder and calls its handler for each changed path that ends with a file name,
// with about one second of coalescing. Used for files that are replaced rather than written,
// such as the resolver configuration.
//
//   FileEventsMonitor monitor("/etc", "resolv.conf");
//   monitor.start([] { ... re-read /etc/resolv.conf ... });
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace platform {
class DispatchQueue;
}

namespace corvantis {

class FileEventsMonitor {
 public:
  FileEventsMonitor(std::string eventPath, std::string fileName);
  ~FileEventsMonitor();
  FileEventsMonitor(const FileEventsMonitor&) = delete;
  FileEventsMonitor& operator=(const FileEventsMonitor&) = delete;

  // Does nothing while a stream runs. Changes before the call are not reported. The handler
  // runs on the "FileEventsMonitor.Stream" queue.
  void start(std::function<void()> handler);
  void stop();

  struct Stream;  // internal

 private:
  std::shared_ptr<platform::DispatchQueue> queue_;
  std::shared_ptr<platform::DispatchQueue> queueStream_;
  std::string eventPath_;
  std::string fileName_;
  std::function<void()> handler_;
  std::shared_ptr<Stream> streamRef_;
};

}  // namespace corvantis
