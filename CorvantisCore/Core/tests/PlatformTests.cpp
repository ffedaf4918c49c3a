#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "CorvantisCore/Core/Platform.hpp"

using corvantis::Platform;
using corvantis::SocketTransport;
using platform::PropertyList;

TEST(PlatformTest, OperatingSystemVersionText) {
  struct Case {
    int major, minor, patch;
    const char* text;
  };
  for (const auto& c : {Case{14, 0, 0, "14.0"}, Case{13, 6, 1, "13.6.1"}, Case{15, 1, 0, "15.1"}, Case{12, 0, 3, "12.0.3"}}) {
    EXPECT_EQ(Platform::formatOperatingSystemVersion(c.major, c.minor, c.patch), c.text);
  }
  const std::string name = Platform::operatingSystemName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(Platform::operatingSystemNameVersion(), name + " " + Platform::operatingSystemVersion());
  EXPECT_EQ(Platform::operatingSystemNameVersionArch(),
            Platform::operatingSystemNameVersion() + " (" + Platform::systemArchitecture() + ")");
}

TEST(PlatformTest, MachineFacts) {
  EXPECT_FALSE(Platform::systemArchitecture().empty());
  EXPECT_EQ(Platform::systemKernelName(), "Linux");
  EXPECT_NE(Platform::systemKernelVersion(), "0");
  EXPECT_EQ(Platform::userID(), static_cast<int>(getuid()));
  EXPECT_EQ(Platform::groupID(), static_cast<int>(getgid()));
  if (auto uuid = Platform::systemUUID()) {
    ASSERT_EQ(uuid->size(), 36u);
    EXPECT_EQ((*uuid)[8], '-');
    EXPECT_EQ(uuid->find_first_of("abcdef"), std::string::npos);
  }
  if (auto model = Platform::systemModelIdentifier()) {
    EXPECT_FALSE(!model->empty() && (model->back() == '\n' || model->back() == '\0'));
  }
  // Without a session bus there is no idle monitor to ask.
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string savedValue = saved ? saved : "";
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string runtimeValue = runtime ? runtime : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("XDG_RUNTIME_DIR", "/nonexistent", 1);
  EXPECT_EQ(Platform::systemIdleTime(), 0u);
  if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", savedValue.c_str(), 1);
  if (runtime) setenv("XDG_RUNTIME_DIR", runtimeValue.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}

TEST(PlatformTest, DropElevatedPermissionsRefusals) {
  // In a child, so that a success could not change this test process.
  auto inChild = [](const char* user, const char* group) {
    const pid_t pid = fork();
    if (pid == 0) {
      const uid_t uid = getuid(), euid = geteuid();
      const gid_t gid = getgid();
      const bool dropped = Platform::dropElevatedPermissions(user, group);
      const bool unchanged = getuid() == uid && geteuid() == euid && getgid() == gid;
      _exit((dropped ? 1 : 0) | (unchanged ? 2 : 0));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // A group that does not exist: false, nothing changed (as root or not).
  EXPECT_EQ(inChild("nobody", "no-such-group-tamberlyn"), 2);
  EXPECT_EQ(inChild("no-such-user-tamberlyn", "nogroup"), 2);
  if (getuid() != 0 && geteuid() != 0) {
    EXPECT_EQ(inChild("nobody", "nogroup"), 2);
  }
}

TEST(PlatformTest, TemporaryDirectoriesAreFreshAndPrivate) {
  const auto first = Platform::temporaryDirectory("tamberlyn-test");
  const auto second = Platform::temporaryDirectory("tamberlyn-test");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  for (const auto& dir : {*first, *second}) {
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    EXPECT_EQ(dir.filename().string().rfind("tamberlyn-test.", 0), 0u);
    EXPECT_EQ(dir.filename().string().size(), std::string("tamberlyn-test.").size() + 6);
    struct stat st{};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove(dir);
  }
  EXPECT_FALSE(Platform::temporaryDirectory("missing-folder/below"));
}

TEST(PlatformTest, FreePortNumberCanBeBound) {
  for (auto transport : {SocketTransport::tcp, SocketTransport::udp}) {
    const auto port = Platform::freePortNumber(transport);
    ASSERT_TRUE(port);
    EXPECT_GE(*port, 1);
    EXPECT_LE(*port, 65535);
    const int fd = socket(AF_INET, transport == SocketTransport::tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(*port));
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);  // our socket was closed
    close(fd);
  }
}

TEST(PlatformTest, SystemProxyFromSettings) {
  using Dictionary = PropertyList::Dictionary;
  const PropertyList settings(Dictionary{{"HTTPEnable", true},
                                         {"HTTPProxy", "proxy.example"},
                                         {"SOCKSEnable", true},
                                         {"SOCKSProxy", "10.0.0.1"},
                                         {"SOCKSPort", 9050}});
  struct Case {
    const char* name;
    std::optional<PropertyList> settings;
    const char* type;
    std::optional<Platform::ProxyServer> expected;
  };
  const std::vector<Case> cases = {
      {"HTTP without a port gets 8080", settings, "HTTP", Platform::ProxyServer{"proxy.example", 8080}},
      {"SOCKS with its port", settings, "SOCKS", Platform::ProxyServer{"10.0.0.1", 9050}},
      {"lower-case type", settings, "http", std::nullopt},
      {"HTTPS is not asked for here", settings, "HTTPS", std::nullopt},
      {"disabled", PropertyList(Dictionary{{"HTTPEnable", false}, {"HTTPProxy", "p"}}), "HTTP", std::nullopt},
      {"enable not a Boolean", PropertyList(Dictionary{{"HTTPEnable", 1}, {"HTTPProxy", "p"}}), "HTTP", std::nullopt},
      {"address missing", PropertyList(Dictionary{{"HTTPEnable", true}}), "HTTP", std::nullopt},
      {"port not an integer", PropertyList(Dictionary{{"SOCKSEnable", true}, {"SOCKSProxy", "s"}, {"SOCKSPort", "1"}}),
       "SOCKS", Platform::ProxyServer{"s", 1080}},
      {"not a dictionary", PropertyList("text"), "HTTP", std::nullopt},
      {"no settings", std::nullopt, "HTTP", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Platform::systemProxy(c.type, c.settings), c.expected);
  }

  // The settings source seam, as the dynamic store will use it.
  Platform::setSystemProxySettingsSource([settings] { return settings; });
  EXPECT_EQ(Platform::systemProxy("SOCKS"), (Platform::ProxyServer{"10.0.0.1", 9050}));
  Platform::setSystemProxySettingsSource(nullptr);
}

TEST(PlatformTest, SystemProxyFromEnvironmentVariables) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::optional<Platform::ProxyServer> http;
    std::optional<Platform::ProxyServer> socks;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, std::nullopt},
      {{{"http_proxy", "http://user:pw@proxy.lan:3128/"}}, Platform::ProxyServer{"proxy.lan", 3128}, std::nullopt},
      {{{"HTTP_PROXY", "proxy.lan"}}, Platform::ProxyServer{"proxy.lan", 8080}, std::nullopt},
      {{{"http_proxy", "http://[fd00::1]:8000"}}, Platform::ProxyServer{"fd00::1", 8000}, std::nullopt},
      {{{"all_proxy", "socks5h://127.0.0.1:9050"}}, std::nullopt, Platform::ProxyServer{"127.0.0.1", 9050}},
      {{{"ALL_PROXY", "socks://gw"}}, std::nullopt, Platform::ProxyServer{"gw", 1080}},
      {{{"all_proxy", "http://not-socks:1"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto settings = Platform::proxySettingsFromEnvironment(c.environment);
    EXPECT_EQ(Platform::systemProxy("HTTP", settings), c.http);
    EXPECT_EQ(Platform::systemProxy("SOCKS", settings), c.socks);
  }
}
