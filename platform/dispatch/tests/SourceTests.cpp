#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"
#include "platform/dispatch/FileDescriptorSource.hpp"
#include "platform/dispatch/SignalSource.hpp"

using namespace std::chrono_literals;
using platform::DispatchQueue;
using platform::DispatchSemaphore;
using platform::FileDescriptorSource;

TEST(FileDescriptorSource, ReadsUntilDrainedAndClosesInCancelHandler) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto queue = DispatchQueue::create("test.fd");
  std::string received;  // touched only on the queue
  DispatchSemaphore got(0), closed(0);
  auto source = FileDescriptorSource::create(fds[0], FileDescriptorSource::Kind::read, queue, [&] {
    char buffer[4];  // small, so that one write needs several readiness rounds
    ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
    if (received.size() >= 10) got.signal();
  });
  source->setCancelHandler([&] {
    close(fds[0]);
    closed.signal();
  });
  ASSERT_EQ(write(fds[1], "0123456789", 10), 10);
  ASSERT_TRUE(got.wait(5s));
  source->cancel();
  EXPECT_TRUE(closed.wait(5s));
  EXPECT_EQ(queue->syncResult([&] { return received; }), "0123456789");
  EXPECT_TRUE(source->isCancelled());
  close(fds[1]);
}

TEST(FileDescriptorSource, WriteReadinessAndBadDescriptors) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto queue = DispatchQueue::create("test.fd.write");
  DispatchSemaphore writable(0);
  auto source = FileDescriptorSource::create(fds[1], FileDescriptorSource::Kind::write, queue,
                                             [&] { writable.signal(); });
  EXPECT_TRUE(writable.wait(5s));
  source->cancel();
  close(fds[0]);
  close(fds[1]);
  EXPECT_THROW(FileDescriptorSource::create(fds[0], FileDescriptorSource::Kind::read, queue, [] {}),
               std::system_error);
}

TEST(SignalSource, DeliversSignalsAsQueueWork) {
  auto queue = DispatchQueue::create("test.signal");
  DispatchSemaphore caught(0);
  std::atomic<bool> onQueue{false};
  auto source = platform::SignalSource::create(SIGUSR1, queue, [&] {
    onQueue = DispatchQueue::current() == queue;
    caught.signal();
  });
  EXPECT_EQ(source->signalNumber(), SIGUSR1);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);  // default action would end the test program
  ASSERT_TRUE(caught.wait(5s));
  EXPECT_TRUE(onQueue);
  ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
  ASSERT_TRUE(caught.wait(5s));
  source->cancel();
  EXPECT_TRUE(source->isCancelled());
}
