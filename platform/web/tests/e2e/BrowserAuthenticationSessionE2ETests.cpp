// The browser login with the desktop's own tools: xdg-open in its generic mode (no desktop
// named) on the suite's display, a recording browser made the https handler of a private
// XDG tree through xdg-mime, and the callback scheme's handler entry.
#include <sys/stat.h>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/ui/Workspace.hpp"
#include "platform/web/BrowserAuthenticationSession.hpp"
#include "platform/web/tests/e2e/WebTestSupport.hpp"

using namespace platform;
using namespace platform::webtest;

namespace {

// A private XDG tree for the test's life: the variables xdg-open and xdg-mime read point into
// it, and the desktop's own names are unset so that xdg-open takes its generic way.
class DesktopTree {
 public:
  DesktopTree() {
    char pattern[] = "/tmp/web-desktop-XXXXXX";
    if (mkdtemp(pattern)) root_ = pattern;
    set("HOME", root_ / "home");
    set("XDG_DATA_HOME", root_ / "data");
    set("XDG_CONFIG_HOME", root_ / "config");
    set("XDG_DATA_DIRS", root_ / "system-data");
    set("XDG_CONFIG_DIRS", root_ / "system-config");
    for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "KDE_FULL_SESSION",
                             "MATE_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP", "BROWSER"})
      unset(name);
    for (const char* folder : {"home", "data/applications", "config", "system-data", "system-config", "bin"})
      fs::create_directories(root_ / folder);
  }
  ~DesktopTree() {
    for (auto& [name, value] : saved_)
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }
  const fs::path& root() const { return root_; }

  // A program that writes each of its arguments on a line of its own, then "--", to its log.
  fs::path recorder(const std::string& name) const {
    const fs::path program = root_ / "bin" / name;
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$0.log\"\n"
                              "echo -- >> \"$0.log\"\n";
    fs::permissions(program, fs::perms(0755));
    return program;
  }
  std::string log(const fs::path& recorder) const { return readFile(recorder.string() + ".log"); }
  // An entry for `program` in the user's applications, made the default for `type`.
  bool makeDefault(const std::string& entry, const fs::path& program, const std::string& type) const {
    std::ofstream(root_ / "data/applications" / entry)
        << "[Desktop Entry]\nType=Application\nName=" << entry << "\nExec=" << program.string()
        << " %u\nMimeType=" << type << ";\n";
    return Workspace::runTool({"xdg-mime", "default", entry, type}).has_value();
  }
  std::string defaultFor(const std::string& type) const {
    auto out = Workspace::runTool({"xdg-mime", "query", "default", type});
    std::string text = out.value_or("<failed>");
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }

 private:
  void remember(const std::string& name) {
    if (saved_.count(name)) return;
    const char* value = getenv(name.c_str());
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  void set(const std::string& name, const fs::path& value) {
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
  }
  void unset(const std::string& name) {
    remember(name);
    unsetenv(name.c_str());
  }
  fs::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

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
