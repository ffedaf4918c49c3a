// The browser login with the desktop's own tools: xdg-open in its generic mode (no desktop
// named) on the suite's display, a recording browser made the https handler of a private
// XDG tree through xdg-mime, and the callback scheme's handler entry.
#include <sys/stat.h>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Workspace.hpp"
#include "platform/web/BrowserAuthenticationSession.hpp"
#include "tests/support/DesktopTree.hpp"
#include "tests/support/WebTestSupport.hpp"

using namespace platform;
using namespace platform::webtest;
using platform::webtest::DesktopTree;

namespace {

// Records the links the application hands its delegate; the run ends when `onLaunch` says.
struct LinkDelegate : ApplicationDelegate {
  std::vector<std::string> links;
  std::function<void()> onLaunch;
  void applicationDidFinishLaunching() override { onLaunch(); }
  void getUrl(const std::string& url) override { links.push_back(url); }
  void exitProcess(int) override {}
};

fs::path runningProgram() { return fs::read_symlink("/proc/self/exe"); }

std::string entryOf(const std::string& scheme) {
  return runningProgram().filename().string() + "-" + scheme + "-handler.desktop";
}

TEST_F(WebTest, TheBrowserGetsTheURLAsOneArgumentAndTheCallbackLinkEndsTheSession) {
  DesktopTree desktop;
  const fs::path browser = desktop.recorder("browser");
  ASSERT_TRUE(desktop.makeDefault("browser.desktop", browser, "x-scheme-handler/https"));
  EXPECT_FALSE(BrowserAuthenticationSession::supportsHTTPSCallback());

  // Characters a shell would act on stay the URL's own.
  const std::string login = "https://127.0.0.1:9/login?next=a&b=$(touch%20x);c'd#f";
  ASSERT_TRUE(URL::parse(login));
  std::vector<std::string> outcomes;
  auto record = [&](const std::string& who) {
    return [&outcomes, who](std::optional<std::string> url, std::optional<BrowserAuthenticationSession::Error> error) {
      outcomes.push_back(who + " " + (url ? *url : "error " + std::to_string(error ? error->code : -1)));
    };
  };
  auto delegate = std::make_shared<LinkDelegate>();
  BrowserAuthenticationSession first, second, cancelled;
  delegate->onLaunch = [&] {
    ASSERT_TRUE(first.start(*URL::parse(login), "openvpn", true, record("first")));
    EXPECT_FALSE(first.start(*URL::parse(login), "openvpn", true, record("again")));
    ASSERT_TRUE(second.start(*URL::parse(login), "openvpn", false, record("second")));
    ASSERT_TRUE(cancelled.start(*URL::parse(login), "openvpn", false, record("cancelled")));
    cancelled.cancel();
    auto& app = Application::shared();
    // Once each, oldest first; the links left over go to the delegate.
    for (const char* link : {"tamberlyn://other", "openvpn://done", "openvpn://done?2", "openvpn://done?3"})
      app.deliverUrl(link);
    DispatchQueue::main()->async([] { Application::shared().terminate(); });
  };
  Application::shared().run(delegate);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"cancelled error 1", "first openvpn://done", "second openvpn://done?2"}));
  EXPECT_EQ(delegate->links, (std::vector<std::string>{"tamberlyn://other", "openvpn://done?3"}));

  // Three browsers, each given the URL whole.
  ASSERT_TRUE(RunLoop::main().runUntil([&] { return desktop.log(browser).size() >= 3 * (login.size() + 4); }, 10s));
  EXPECT_EQ(desktop.log(browser), login + "\n--\n" + login + "\n--\n" + login + "\n--\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  // The callback's handler is this program now.
  EXPECT_EQ(desktop.defaultFor("x-scheme-handler/openvpn"), entryOf("openvpn"));
  const std::string entry = readFile(desktop.root() / "data/applications" / entryOf("openvpn"));
  EXPECT_NE(entry.find("\nExec=" + runningProgram().string() + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nMimeType=x-scheme-handler/openvpn;\n"), std::string::npos) << entry;
}

TEST_F(WebTest, TheHandlerEntryIsInstalledWhenNoneOrOursIsTheDefaultAndAnotherProgramsStays) {
  using Entry = BrowserAuthenticationSession::HandlerEntry;
  DesktopTree desktop;
  const fs::path program = desktop.root() / "bin/Tamberlyn";
  const std::string ours = "tamberlyn-openvpn-handler.desktop";
  EXPECT_EQ(BrowserAuthenticationSession::installHandlerEntry("openvpn", program), Entry::installed);
  EXPECT_EQ(desktop.defaultFor("x-scheme-handler/openvpn"), ours);
  // Ours again, from a program that moved: the entry follows it.
  const fs::path moved = desktop.root() / "moved here/Tamberlyn";
  EXPECT_EQ(BrowserAuthenticationSession::installHandlerEntry("openvpn", moved), Entry::installed);
  EXPECT_NE(readFile(desktop.root() / "data/applications" / ours).find("\nExec=\"" + moved.string() + "\" %u\n"),
            std::string::npos);
  // Another program's handler is left as it is.
  ASSERT_TRUE(desktop.makeDefault("other-vpn.desktop", desktop.recorder("other"), "x-scheme-handler/openvpn"));
  EXPECT_EQ(BrowserAuthenticationSession::installHandlerEntry("openvpn", program), Entry::leftAlone);
  EXPECT_EQ(desktop.defaultFor("x-scheme-handler/openvpn"), "other-vpn.desktop");
  // Names that cannot be a scheme or a program.
  EXPECT_EQ(BrowserAuthenticationSession::installHandlerEntry("open vpn", program), Entry::failed);
  EXPECT_EQ(BrowserAuthenticationSession::installHandlerEntry("openvpn", "relative/Tamberlyn"), Entry::failed);
  EXPECT_EQ(BrowserAuthenticationSession::installHandlerEntry("openvpn", "/a\nExec=/bin/evil"), Entry::failed);
}

}  // namespace
