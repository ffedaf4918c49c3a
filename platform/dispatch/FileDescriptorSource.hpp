// Runs a handler on a queue whenever a file descriptor is readable (or writable).
//
//   auto source = platform::FileDescriptorSource::create(fd, platform::FileDescriptorSource::Kind::read,
//                                                        queue, [fd] { read(fd, ...); });
//   source->setCancelHandler([fd] { close(fd); });
//   ...
//   source->cancel();
//
// Level-triggered: while the descriptor stays ready the handler runs again after each run.
// The source does not own the descriptor; close it in the cancel handler, which runs on the
// queue once the descriptor is no longer watched.
#pragma once

#include <functional>
#include <memory>

namespace platform {

class DispatchQueue;

class FileDescriptorSource {
 public:
  enum class Kind { read, write };

  // Throws std::system_error when the descriptor cannot be watched.
  static std::shared_ptr<FileDescriptorSource> create(int fd, Kind kind,
                                                      std::shared_ptr<DispatchQueue> queue,
                                                      std::function<void()> handler);

  ~FileDescriptorSource();
  FileDescriptorSource(const FileDescriptorSource&) = delete;
  FileDescriptorSource& operator=(const FileDescriptorSource&) = delete;

  int fileDescriptor() const;
  void setCancelHandler(std::function<void()> handler);
  void cancel();
  bool isCancelled() const;

  struct State;  // internal

 private:
  struct Passkey {};

 public:
  FileDescriptorSource(Passkey, int fd, Kind kind);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
