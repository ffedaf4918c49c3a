#include "CorvantisCore/Core/FileEventsMonitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/dispatch/DispatchSemaphore.hpp"

using corvantis::FileEventsMonitor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
struct TempFolder {
  fs::path path;
  TempFolder() {
    char name[] = "/tmp/femt.XXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path); }
};

void write(const fs::path& file) { std::ofstream(file) << "nameserver 127.0.0.1\n"; }

// Counts handler calls; the batch latency is about a second, so waits are a few seconds.
struct Counter {
  std::atomic<int> calls{0};
  platform::DispatchSemaphore signalled{0};
  std::function<void()> handler() {
    return [this] {
      ++calls;
      signalled.signal();
    };
  }
};
}  // namespace

TEST(FileEventsMonitorTest, HandlerOnlyForPathsEndingWithTheFileName) {
  struct Case {
    const char* file;
    bool reported;
  };
  for (const auto& c : {Case{"y.conf", true}, Case{"other-y.conf", true}, Case{"z.conf", false}}) {
    SCOPED_TRACE(c.file);
    TempFolder folder;
    FileEventsMonitor monitor(folder.path.string(), "y.conf");
    Counter counter;
    monitor.start(counter.handler());
    write(folder.path / c.file);
    EXPECT_EQ(counter.signalled.wait(c.reported ? 5s : 2s), c.reported);
  }
}

TEST(FileEventsMonitorTest, ChangesWithinASecondArriveAsOneBatch) {
  TempFolder folder;
  write(folder.path / "y.conf");  // before start: not reported
  FileEventsMonitor monitor(folder.path.string(), "y.conf");
  Counter counter;
  monitor.start(counter.handler());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(counter.calls.load(), 0);
  // Several writes and a replace by rename of the same file: one path, one call.
  write(folder.path / "y.conf");
  std::ofstream(folder.path / "y.conf", std::ios::app) << "search lan\n";
  write(folder.path / "tmp");
  fs::rename(folder.path / "tmp", folder.path / "y.conf");
  ASSERT_TRUE(counter.signalled.wait(5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(counter.calls.load(), 1);
}

TEST(FileEventsMonitorTest, StartStopAndRestart) {
  TempFolder folder;
  FileEventsMonitor monitor(folder.path.string(), "y.conf");
  Counter first, second, third;
  monitor.start(first.handler());
  monitor.start(second.handler());  // running already: the first handler stays
  write(folder.path / "y.conf");
  EXPECT_TRUE(first.signalled.wait(5s));
  EXPECT_EQ(second.calls.load(), 0);

  monitor.stop();
  monitor.stop();  // harmless
  write(folder.path / "y.conf");
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(first.calls.load(), 1);

  monitor.start(third.handler());  // runs again, with the new handler
  write(folder.path / "y.conf");
  EXPECT_TRUE(third.signalled.wait(5s));
  EXPECT_EQ(first.calls.load(), 1);
}

TEST(FileEventsMonitorTest, DestroyedWhileABatchIsPending) {
  TempFolder folder;
  Counter counter;
  {
    FileEventsMonitor monitor(folder.path.string(), "y.conf");
    monitor.start(counter.handler());
    write(folder.path / "y.conf");
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(counter.calls.load(), 0);
}

TEST(FileEventsMonitorTest, MissingFolderStaysIdleAndCanStartLater) {
  TempFolder folder;
  const fs::path later = folder.path / "later";
  FileEventsMonitor monitor(later.string(), "y.conf");
  Counter counter;
  monitor.start(counter.handler());
  fs::create_directory(later);
  monitor.start(counter.handler());  // the first start made no stream, so this one tries again
  write(later / "y.conf");
  EXPECT_TRUE(counter.signalled.wait(5s));
}
