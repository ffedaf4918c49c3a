// End-to-end tests of the web view and of its users: WebKitGTK on the suite's Xvfb, a loopback
// HTTPS server whose certificate a test CA of our own signed, a delegate that records what the
// view asks and tells, and the check that every WebKit process a test started is gone after it.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/PropertyList.hpp"
#include "tests/support/HTTPTestServer.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "tests/support/LiveHostFixture.hpp"
#include "platform/web/WebView.hpp"

namespace platform::webtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The DER bytes of a PEM certificate file's first certificate.
inline Data derOf(const fs::path& pem, const fs::path& scratch) {
  const std::string out = (scratch / "cert.der").string();
  const std::string command = "openssl x509 -in '" + pem.string() + "' -outform DER -out '" + out + "'";
  if (std::system(command.c_str()) != 0) return {};
  const std::string bytes = readFile(out);
  return Data(bytes.begin(), bytes.end());
}

// Percent-encoding for a query value.
inline std::string queryValue(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A /proc file read whole; empty when the process went away meanwhile.
inline std::string readProcFile(const fs::path& path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  return out;
}

// The WebKit processes that are children of this one. Read from each thread's list of children,
// not from all of /proc: on a busy machine a walk of every process's stat file takes tens of
// milliseconds, and a wait that checks after each main-loop turn then starves the very loop
// WebKit needs to take its processes down.
inline std::vector<pid_t> webKitChildren() {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  // Without the lists (a kernel without CONFIG_PROC_CHILDREN) the check would see nothing.
  const std::string own = "/proc/self/task/" + std::to_string(self) + "/children";
  if (!fs::exists(own)) {
    ADD_FAILURE() << "no " << own << ": this process's children cannot be seen";
    return found;
  }
  std::error_code error;
  for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end; it.increment(error)) {
    std::istringstream children(readProcFile(it->path() / "children"));
    for (pid_t child; children >> child;) {
      const std::string stat = readProcFile("/proc/" + std::to_string(child) + "/stat");
      const auto open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close + 2 > stat.size()) continue;
      const std::string comm = stat.substr(open + 1, close - open - 1);
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent == self && comm.rfind("WebKit", 0) == 0) found.push_back(child);
    }
  }
  return found;
}

// What a web view asked and told. Actions and responses are allowed unless the test's rules
// say otherwise; server trust is given to the suite's own server certificate only.
struct Recorder : WebNavigationDelegate {
  std::vector<std::string> actions;
  std::vector<long> responses;
  std::vector<WebError> provisionalFailures, failures;
  std::vector<WebServerTrustChallenge> challenges;
  int finishes = 0;
  std::function<bool(const WebNavigationAction&)> allowAction = [](const WebNavigationAction&) { return true; };
  std::function<bool(long status)> allowResponse = [](long status) { return status >= 200 && status <= 401; };
  std::function<bool(const WebServerTrustChallenge&)> trust;
  bool answerTrustFromAnotherThread = false;  // as an evaluation on a worker queue does

  void decidePolicyForNavigationAction(WebView&, const WebNavigationAction& action,
                                       std::function<void(WebNavigationActionPolicy)> decide) override {
    actions.push_back(action.urlString);
    decide(allowAction(action) ? WebNavigationActionPolicy::allow : WebNavigationActionPolicy::cancel);
  }
  void decidePolicyForNavigationResponse(WebView&, const WebNavigationResponse& response,
                                         std::function<void(WebNavigationResponsePolicy)> decide) override {
    responses.push_back(response.statusCode);
    decide(allowResponse(response.statusCode) ? WebNavigationResponsePolicy::allow : WebNavigationResponsePolicy::cancel);
  }
  void didFinishNavigation(WebView&) override { ++finishes; }
  void didFailProvisionalNavigation(WebView&, const WebError& error) override { provisionalFailures.push_back(error); }
  void didFailNavigation(WebView&, const WebError& error) override { failures.push_back(error); }
  void didReceiveServerTrustChallenge(WebView&, const WebServerTrustChallenge& challenge,
                                      std::function<void(bool)> answer) override {
    challenges.push_back(challenge);
    const bool trusted = trust && trust(challenge);
    if (answerTrustFromAnotherThread)
      std::thread([answer, trusted] { answer(trusted); }).join();
    else
      answer(trusted);
  }
  std::size_t outcomes() const { return finishes + provisionalFailures.size() + failures.size(); }
};

// WebKitGTK on the suite's X server with a headless window host (the web view then lives in an
// offscreen window; a test may set the live host instead), and the suite's HTTPS server. All
// tests of a binary share the one suite: GTK opens its display once per process.
class WebTest : public testing::LiveHostTest {
 protected:
  static void SetUpTestSuite() {
    // Root runs the tests: WebKit's sandbox refuses root, and Xvfb has no GPU buffers.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"})
      unsetenv(proxy);
    LiveHostTest::SetUpTestSuite();
    char pattern[] = "/tmp/web-tests-XXXXXX";
    if (!mkdtemp(pattern)) return;
    folder() = pattern;
    const std::string f = folder().string();
    const std::string commands =
        "cd '" + f + "' && "
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=Web Test CA' "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
        "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>/dev/null && "
        "printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext && "
        "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile server.ext "
        "-out server.pem 2>/dev/null && cat server.pem ca.pem > chain.pem";
    if (std::system(commands.c_str()) != 0) return;
    leafDER() = derOf(folder() / "server.pem", folder());
    caDER() = derOf(folder() / "ca.pem", folder());
    server() = std::make_unique<test::HTTPTestServer>((folder() / "chain.pem").string(), (folder() / "server.key").string());
  }
  static void TearDownTestSuite() {
    server().reset();
    std::error_code ignored;
    if (!folder().empty()) fs::remove_all(folder(), ignored);
    LiveHostTest::TearDownTestSuite();
  }
  void SetUp() override {
    LiveHostTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(server() && server()->started()) << "the HTTPS server did not start";
    ASSERT_TRUE(webKitChildren().empty()) << "WebKit processes of an earlier test";
    Application::shared().setHost(std::make_shared<HeadlessWindowHost>());
  }
  void TearDown() override {
    if (IsSkipped()) return;
    // Every web view of the test is gone by now; so must be its processes.
    const bool gone = RunLoop::main().runUntil([] { return webKitChildren().empty(); }, 10s);
    EXPECT_TRUE(gone) << webKitChildren().size() << " WebKit processes stayed";
    for (pid_t pid : webKitChildren()) kill(pid, SIGKILL);
  }

  // A view whose delegate is `recorder`, whose server certificate is trusted by default.
  std::shared_ptr<WebView> makeView(const std::shared_ptr<Recorder>& recorder, Rect frame = {0, 0, 480, 320}) {
    auto view = WebView::create(frame);
    if (view) view->setNavigationDelegate(recorder);
    if (!recorder->trust)
      recorder->trust = [](const WebServerTrustChallenge& c) {
        return !c.certificateChain.empty() && c.certificateChain.front() == leafDER();
      };
    return view;
  }
  static URL url(const std::string& pathAndQuery) { return server()->url(pathAndQuery, true); }
  static URL page(const std::string& html) { return url("/html?b=" + queryValue(html)); }
  static std::string pageText(const std::string& html) { return page(html).string(); }

  // Loads and waits for the load's end (a finish or a failure); false when none came.
  bool loadAndWait(WebView& view, Recorder& recorder, const URL& url, std::chrono::milliseconds timeout = 10s) {
    const std::size_t before = recorder.outcomes();
    view.load(url);
    return RunLoop::main().runUntil([&] { return recorder.outcomes() > before; }, timeout);
  }
  // A script's result in the main frame; none for no result or an error.
  std::optional<PropertyList> evaluate(WebView& view, const std::string& script) {
    bool done = false;
    std::optional<PropertyList> out;
    view.evaluateJavaScript(script, [&](std::optional<PropertyList> result, std::optional<WebError>) {
      out = std::move(result);
      done = true;
    });
    RunLoop::main().runUntil([&] { return done; }, 10s);
    return out;
  }
  std::string evaluateText(WebView& view, const std::string& script) {
    auto value = evaluate(view, script);
    return value && value->asString() ? *value->asString() : "<none>";
  }

  static fs::path& folder() {
    static fs::path f;
    return f;
  }
  static Data& leafDER() {
    static Data d;
    return d;
  }
  static Data& caDER() {
    static Data d;
    return d;
  }
  static std::unique_ptr<test::HTTPTestServer>& server() {
    static std::unique_ptr<test::HTTPTestServer> s;
    return s;
  }
};

}  // namespace platform::webtest
