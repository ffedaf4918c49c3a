#include "CorvantisCore/Core/FileMonitor.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchSemaphore.hpp"

using corvantis::FileMonitor;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
struct TempFolder {
  fs::path path;
  TempFolder() {
    char name[] = "/tmp/fmt.XXXXXX";
    path = mkdtemp(name);
  }
  ~TempFolder() { fs::remove_all(path); }
};

const platform::DispatchSpecificKey<int> kQueueKey;
}  // namespace

TEST(FileMonitorTest, MissingPathGivesNoMonitor) {
  EXPECT_FALSE(FileMonitor::create("/nonexistent/folder", platform::DispatchQueue::create("test.filemonitor")));
}

TEST(FileMonitorTest, StopBeforeStartDoesNothing) {
  TempFolder folder;
  auto monitor = FileMonitor::create(folder.path.string(), platform::DispatchQueue::create("test.filemonitor"));
  ASSERT_TRUE(monitor);
  monitor->stop();
  monitor->stop();
}

TEST(FileMonitorTest, ChangesToTheObjectCallTheHandlerOnTheQueue) {
  struct Case {
    const char* name;
    bool watchFolder;  // else a file inside it
    std::function<void(const fs::path& watched, const fs::path& folder)> change;
  };
  const std::vector<Case> cases = {
      {"folder renamed", true, [](const fs::path& w, const fs::path& f) { fs::rename(w, f / "renamed"); }},
      {"folder moved elsewhere", true,
       [](const fs::path& w, const fs::path& f) {
         fs::create_directory(f / "other");
         fs::rename(w, f / "other" / "moved");
       }},
      {"folder deleted", true, [](const fs::path& w, const fs::path&) { fs::remove(w); }},
      {"entry added to folder", true, [](const fs::path& w, const fs::path&) { std::ofstream(w / "new") << "x"; }},
      {"file written", false, [](const fs::path& w, const fs::path&) { std::ofstream(w, std::ios::app) << "more"; }},
      {"file mode changed", false,
       [](const fs::path& w, const fs::path&) { fs::permissions(w, fs::perms::owner_read); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const fs::path watched = folder.path / "watched";
    if (c.watchFolder) {
      fs::create_directory(watched);
    } else {
      std::ofstream(watched) << "data";
    }
    auto queue = platform::DispatchQueue::create("test.filemonitor");
    queue->setSpecific(kQueueKey, 7);
    auto monitor = FileMonitor::create(watched.string(), queue);
    ASSERT_TRUE(monitor);
    platform::DispatchSemaphore called(0);
    std::atomic<bool> onQueue{false};
    monitor->start([&] {
      onQueue = platform::DispatchQueue::getCurrentSpecific(kQueueKey) == std::optional<int>(7);
      called.signal();
    });
    c.change(watched, folder.path);
    EXPECT_TRUE(called.wait(5s));
    EXPECT_TRUE(onQueue.load());
    monitor->stop();
    queue->sync([] {});  // the cancel handler has run; no handler call refers to our locals later
  }
}
