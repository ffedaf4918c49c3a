// The crash-report window run modally: what Send posts to the loopback server, the endpoint's
// time-out and refusal, Cancel while sending and the late completion after it, the report
// sheet, and the windows that close unsent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "CorvantisCore/Core/DataEncodings.hpp"
#include "Tamberlyn/Windows/CrashReportWindowController.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/foundation/PropertyListSerialization.hpp"
#include "platform/http/URLSession.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/ProgressIndicator.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TextView.hpp"
#include "tests/support/FoundationTestSupport.hpp"
#include "tests/support/HTTPTestServer.hpp"

namespace {

using namespace std::chrono_literals;
using tamberlyn::CrashReportWindowController;
namespace fs = std::filesystem;

class CrashReportWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    platform::Application::shared().setHost(host);
  }
  void TearDown() override {
    drainMain();
    platform::Bundle::setMain(fs::path(TAMBERLYN_SOURCE_DIR) / "resources/Tamberlyn");
    platform::Application::shared().setHost(nullptr);
  }
  static void drainMain() {
    while (platform::RunLoop::main().runOnce()) {}
  }
  // A main bundle whose information names the endpoint's host, or names none.
  void bundleNaming(const std::optional<std::string>& host) {
    platform::PropertyList::Dictionary info{{"CFBundleIdentifier", platform::PropertyList("com.tamberlynvpn.Tamberlyn")}};
    if (host) info[CrashReportWindowController::endpointHostKey] = platform::PropertyList(*host);
    const fs::path plist = folder.path() / "Info.plist";
    std::ofstream(plist) << platform::PropertyListSerialization::xmlString(platform::PropertyList(info));
    platform::Bundle::setMain(folder.path(), plist);
  }
  // Runs the window modally while `user` acts on the main queue; the seconds it stayed up.
  double runModal(CrashReportWindowController& controller, const std::optional<std::string>& report,
                  std::function<void()> user) {
    platform::DispatchQueue::main()->async(std::move(user));
    const auto start = std::chrono::steady_clock::now();
    controller.runModal(report);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // What the server kept of the last POST to the endpoint, nothing when none came.
  std::optional<nlohmann::json> kept() {
    platform::test::OutcomeRecorder recorder;
    platform::URLSession::shared()->dataTask(server.url(CrashReportWindowController::endpointPath), recorder.handler())->resume();
    auto outcome = recorder.wait();
    if (!outcome.http() || outcome.http()->statusCode() != 200) return std::nullopt;
    return nlohmann::json::parse(outcome.text());
  }
  static std::map<std::string, std::string> formFields(const std::string& body) {
    std::map<std::string, std::string> fields;
    for (std::size_t at = 0; at <= body.size();) {
      auto end = body.find('&', at);
      if (end == std::string::npos) end = body.size();
      const std::string pair = body.substr(at, end - at);
      const auto equals = pair.find('=');
      fields[pair.substr(0, equals)] = equals == std::string::npos ? "" : pair.substr(equals + 1);
      at = end + 1;
    }
    return fields;
  }

  std::shared_ptr<platform::HeadlessWindowHost> host = std::make_shared<platform::HeadlessWindowHost>();
  platform::test::TemporaryFolder folder;
  platform::test::HTTPTestServer server;
};

TEST_F(CrashReportWindowTest, SendPostsTheFormToTheBundlesHostWithNoneListedForEmptyFields) {
  ASSERT_TRUE(server.started());
  bundleNaming("crash.example.com");
  EXPECT_EQ(CrashReportWindowController::bundledEndpoint().value().string(), "https://crash.example.com/tools/crashreport/");
  struct Case {
    const char* email;
    const char* comments;
    std::string submitted;
  };
  const Case cases[] = {
      {"", "", "Contact Email: None listed\n Crash Comments: None listed\n\n---\n\nProcess: Tamberlyn [1]\n"},
      {"me@example.com", "it crashed\nwhile connecting",
       "Contact Email: me@example.com\n Crash Comments: it crashed\nwhile connecting\n\n---\n\nProcess: Tamberlyn [1]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.submitted);
    bundleNaming("http://127.0.0.1:" + std::to_string(server.port()));
    auto controller = std::make_shared<CrashReportWindowController>();
    ASSERT_TRUE(controller->endpoint);
    EXPECT_EQ(controller->endpoint->string(), "http://127.0.0.1:" + std::to_string(server.port()) + "/tools/crashreport/");
    bool sendingShown = false;
    runModal(*controller, "Process: Tamberlyn [1]\n", [&] {
      controller->emailTextField->setStringValue(c.email);
      controller->commentsTextField->setStringValue(c.comments);
      controller->sendReportButton->performClick();
      sendingShown = !controller->sendReportButton->isEnabled() && !controller->viewReportButton->isEnabled() &&
                     controller->progressSpinner->isAnimating();
    });
    EXPECT_TRUE(sendingShown) << "the buttons wait and the spinner turns while sending";
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_TRUE(controller->sendReportButton->isEnabled());
    EXPECT_FALSE(controller->progressSpinner->isAnimating());

    auto request = kept();
    ASSERT_TRUE(request);
    EXPECT_EQ((*request)["method"], "POST");
    EXPECT_EQ((*request)["path"], "/tools/crashreport/");
    auto fields = formFields((*request)["body"].get<std::string>());
    EXPECT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields["product"], "tamberlyn");
    EXPECT_EQ(fields["platform"], "mac");
    EXPECT_EQ(fields["report"].find('='), std::string::npos) << "no padding";
    auto report = corvantis::fromBase64URLSafeEncoded(fields["report"]);
    ASSERT_TRUE(report);
    EXPECT_EQ(std::string(report->begin(), report->end()), c.submitted);
  }
}

TEST_F(CrashReportWindowTest, AnEndpointThatNeverAnswersClosesAtTheTimeoutARefusedOneAtOnce) {
  platform::test::SilentListener silent;
  int refusedPort = 0;
  {
    platform::test::SilentListener gone;
    refusedPort = gone.port();
  }
  struct Case {
    const char* name;
    int port;
    double atLeast, below;
  };
  const Case cases[] = {{"silent", silent.port(), 0.9, 5}, {"refused", refusedPort, 0, 0.9}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto controller = std::make_shared<CrashReportWindowController>();
    controller->endpoint = platform::URL::parse("http://127.0.0.1:" + std::to_string(c.port) + "/tools/crashreport/");
    controller->timeoutInterval = 1;
    const double open = runModal(*controller, "report", [&] { controller->sendReportButton->performClick(); });
    EXPECT_GE(open, c.atLeast);
    EXPECT_LT(open, c.below);
    EXPECT_FALSE(controller->window()->isVisible());
  }
}

TEST_F(CrashReportWindowTest, CancelWhileSendingClosesAtOnceAndTheLateCompletionChangesNothing) {
  platform::test::SilentListener silent;
  auto controller = std::make_shared<CrashReportWindowController>();
  controller->endpoint = platform::URL::parse("http://127.0.0.1:" + std::to_string(silent.port()) + "/tools/crashreport/");
  const double open = runModal(*controller, "report", [&] {
    controller->sendReportButton->performClick();
    platform::DispatchQueue::main()->async([&] { controller->cancelButton->performClick(); });
  });
  EXPECT_LT(open, 2);
  ASSERT_TRUE(controller->urlTask);
  // The window is shown again: the completion of the cancelled request must not close it.
  controller->showWindow();
  EXPECT_TRUE(platform::RunLoop::main().runUntil(
      [&] { return controller->urlTask->state() == platform::URLSessionDataTask::State::completed; }, 5s));
  EXPECT_EQ(controller->urlTask->error().value().code(), platform::URLError::Code::cancelled);
  std::this_thread::sleep_for(100ms);
  drainMain();
  EXPECT_TRUE(controller->window()->isVisible());
}

TEST_F(CrashReportWindowTest, WithoutAReportOrAHostSendClosesTheWindowUnsent) {
  ASSERT_TRUE(server.started());
  struct Case {
    const char* name;
    std::optional<std::string> report;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"no report", std::nullopt, "http://127.0.0.1:" + std::to_string(server.port())},
      {"no host", "report", std::nullopt},
      {"empty host", "report", ""},
      {"plain http off the loopback", "report", "http://crash.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundleNaming(c.host);
    auto controller = std::make_shared<CrashReportWindowController>();
    EXPECT_EQ(bool(controller->endpoint), c.host && c.host->starts_with("http://127.0.0.1"));
    const double open = runModal(*controller, c.report, [&] { controller->sendReportButton->performClick(); });
    EXPECT_LT(open, 2);
    EXPECT_FALSE(controller->urlTask);
    EXPECT_FALSE(controller->window()->isVisible());
  }
  EXPECT_FALSE(kept()) << "nothing was posted";
}

TEST_F(CrashReportWindowTest, TheSheetShowsTheReportAndCloses) {
  auto controller = std::make_shared<CrashReportWindowController>();
  std::string shown;
  bool sheetUp = false, sheetGone = false;
  runModal(*controller, "Process: Tamberlyn [7]\nVersion: 1", [&] {
    controller->viewReportButton->performClick();
    sheetUp = controller->window()->attachedSheet() == controller->viewReportSheet.get() &&
              controller->viewReportSheet->isVisible();
    shown = controller->reportTextField->string();
    controller->closeButtonClicked();
    sheetGone = !controller->window()->attachedSheet() && !controller->viewReportSheet->isVisible();
    controller->cancelButton->performClick();
  });
  EXPECT_TRUE(sheetUp);
  EXPECT_EQ(shown, "Process: Tamberlyn [7]\nVersion: 1");
  EXPECT_TRUE(sheetGone);
  EXPECT_EQ(controller->window()->level(), platform::windowLevelForKey(5)) << "floats";
}

}  // namespace
