// The adapter's listening sockets: whoever waits for the path may connect the moment it appears,
// and a file that is not a socket is never replaced.
#include "platform/openvpn/internal/OpenVPNAdapterSupport.hpp"
#include "tests/support/FoundationTestSupport.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

bool connects(const fs::path& path) {
  auto address = adapter_detail::unixAddress(path.string());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const bool ok = address && connect(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address) == 0;
  close(fd);
  return ok;
}

// A socket left bound at `path` by an earlier run that has gone.
void staleSocket(const fs::path& path) {
  auto address = adapter_detail::unixAddress(path.string());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&*address), sizeof *address), 0);
  close(fd);
}

TEST(ManagementSocket, AppearsListeningAndKeepsOtherFiles) {
  enum class Left { nothing, staleSocket, file };
  struct Case {
    const char* name;
    Left atPath, atStaged;
    bool listens;
  } cases[] = {
      {"a fresh folder", Left::nothing, Left::nothing, true},
      {"a stale socket", Left::staleSocket, Left::nothing, true},
      {"a stale staged socket", Left::nothing, Left::staleSocket, true},
      {"a file at the path", Left::file, Left::nothing, false},
      {"a file at the staged name", Left::nothing, Left::file, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TemporaryFolder folder;
    const fs::path path = folder.path() / "manage.socket", staged = folder.path() / "manage.socket~";
    for (auto [left, at] : {std::pair{c.atPath, path}, std::pair{c.atStaged, staged}}) {
      if (left == Left::staleSocket) staleSocket(at);
      if (left == Left::file) test::writeFile(at, "kept");
    }
    const int fd = adapter_detail::listenUnix(path.string(), 0600, std::nullopt, std::nullopt);
    EXPECT_EQ(fd >= 0, c.listens);
    if (fd >= 0) {
      struct stat st {};
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(staged)));
      EXPECT_TRUE(connects(path));
      close(fd);
    }
    // A file that is not a socket is where it was, as it was.
    if (c.atPath == Left::file) EXPECT_EQ(test::readFile(path), "kept");
    if (c.atStaged == Left::file) EXPECT_EQ(test::readFile(staged), "kept");
    if (c.atPath == Left::nothing && !c.listens) EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  }
}

}  // namespace
}  // namespace platform
