// The descriptor of one socket, shared by its operations and its close().
//
// close() may run while other threads are inside operations on the same socket. It marks the
// socket closed and wakes every pending wait at once, but the descriptor number itself is
// released only when the last operation in flight has finished, so no operation can ever
// reach a number that the system has meanwhile given to another file.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "CorvantisCore/Sockets/SocketSupport.hpp"

namespace corvantis::internal {

class SocketDescriptor {
 public:
  explicit SocketDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~SocketDescriptor();
  SocketDescriptor(const SocketDescriptor&) = delete;
  SocketDescriptor& operator=(const SocketDescriptor&) = delete;

  // An operation's hold on the open descriptor.
  class Use {
   public:
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    Use(Use&& other) noexcept : owner_(other.owner_), descriptor_(other.descriptor_) { other.owner_ = nullptr; }
    ~Use();
    int descriptor() const { return descriptor_; }
    // Throws closed once close() has run; operations call it before each retry.
    void checkOpen() const;

   private:
    friend class SocketDescriptor;
    Use(SocketDescriptor* owner, int descriptor) : owner_(owner), descriptor_(descriptor) {}
    SocketDescriptor* owner_;
    int descriptor_;
  };

  // Throws closed when close() has run.
  Use use();
  // The readiness wait of an operation; ends with closed as soon as close() runs.
  SocketReadyEvents wait(const Use& use, SocketWaitEvents events, std::optional<double> timeout,
                         const platform::CancellationToken& token);
  // A pause that close() and the token cut short.
  void pause(const Use& use, double seconds, const platform::CancellationToken& token);

  // True for the call that closed the socket. Wakes every wait; the descriptor is closed now
  // or by the last operation still using it.
  bool close();
  bool isClosed() const { return closed_.load(); }
  int number() const { return descriptor_; }

 private:
  int wakeDescriptor();
  void release();

  mutable std::mutex mutex_;
  const int descriptor_;
  std::atomic<bool> closed_{false};
  bool descriptorClosed_ = false;
  int inFlight_ = 0;
  int wake_ = -1;  // eventfd, made by the first wait
};

}  // namespace corvantis::internal
