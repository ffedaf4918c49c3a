// The crash-report window run modally: what Send posts to the loopback server, the endpoint's
// time-out and refusal, Cancel while sending and the late completion after it, the report
// sheet, the window without a report that closes unsent, and the one without a host that says
// so and saves the report instead.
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

// Gives each test its own window host, folder and loopback server. A test that takes its endpoint
// from the bundle calls bundleNaming() before it creates the controller, because the controller
// already has its endpoint when it is constructed.
class CrashReportWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a socket whose other end has closed raises SIGPIPE, which would end the whole
    // test process. Ignored, it leaves the write to fail with an error.
    signal(SIGPIPE, SIG_IGN);
    platform::Application::shared().setHost(host);
  }
  void TearDown() override {
    // Comes first so that blocks still queued run while the host and the fixture's members exist.
    // Only then do the bundle and the host go back.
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
    // Without a host the key is missing altogether, while an empty string is written as an empty
    // value, so the two are separate cases for the controller.
    if (host) info[CrashReportWindowController::endpointHostKey] = platform::PropertyList(*host);
    const fs::path plist = folder.path() / "Info.plist";
    // The stream is a temporary and closes at the end of this statement, so the file is complete
    // before the bundle is set from it.
    std::ofstream(plist) << platform::PropertyListSerialization::xmlString(platform::PropertyList(info));
    platform::Bundle::setMain(folder.path(), plist);
  }
  // Runs the window modally while `user` acts on the main queue; the seconds it stayed up.
  double runModal(CrashReportWindowController& controller, const std::optional<std::string>& report,
                  std::function<void()> user) {
    // Queued beforehand because runModal() blocks: the block runs inside the modal session, and it
    // has to do something that leads to the window closing.
    platform::DispatchQueue::main()->async(std::move(user));
    const auto start = std::chrono::steady_clock::now();
    controller.runModal(report);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  // What the server kept of the last POST to the endpoint, nothing when none came.
  std::optional<nlohmann::json> kept() {
    platform::test::OutcomeRecorder recorder;
    // A GET on the same path the window posts to. The server's JSON holds the method, path and
    // body of the kept request, and a status other than 200 is taken to mean that nothing was
    // posted.
    platform::URLSession::shared()->dataTask(server.url(CrashReportWindowController::endpointPath), recorder.handler())->resume();
    auto outcome = recorder.wait();
    if (!outcome.http() || outcome.http()->statusCode() != 200) return std::nullopt;
    return nlohmann::json::parse(outcome.text());
  }
  // Splits at each "&" and then at the first "=" only, without decoding the values. "a=1&b" gives
  // a as "1" and b as an empty string; of two fields with the same name the later one stays.
  static std::map<std::string, std::string> formFields(const std::string& body) {
    std::map<std::string, std::string> fields;
    // The bound includes the size itself, so an empty body or a trailing "&" takes one more turn
    // and adds a field with an empty name. A stray separator therefore shows in the count of
    // fields.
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
  // A bare host name is given https and the endpoint's path. The loopback address further down
  // brings its own http scheme, which is kept.
  EXPECT_EQ(CrashReportWindowController::bundledEndpoint().value().string(), "https://crash.example.com/tools/crashreport/");
  struct Case {
    const char* email;
    const char* comments;
    std::string submitted;
  };
  // An empty field is sent as "None listed", and the line break inside the comments stays as
  // typed.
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
      // Read in the same block as the press, before the modal session can go on to handle the
      // reply and put the controls back.
      sendingShown = !controller->sendReportButton->isEnabled() && !controller->viewReportButton->isEnabled() &&
                     controller->progressSpinner->isAnimating();
    });
    EXPECT_TRUE(sendingShown) << "the buttons wait and the spinner turns while sending";
    EXPECT_FALSE(controller->window()->isVisible());
    // The controls are back in their first state after sending, although the window has closed.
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
    // The form parser cuts only at the first "=", so base64 padding would still be in the value
    // and be found here.
    EXPECT_EQ(fields["report"].find('='), std::string::npos) << "no padding";
    auto report = corvantis::fromBase64URLSafeEncoded(fields["report"]);
    ASSERT_TRUE(report);
    EXPECT_EQ(std::string(report->begin(), report->end()), c.submitted);
  }
}

TEST_F(CrashReportWindowTest, AnEndpointThatNeverAnswersClosesAtTheTimeoutARefusedOneAtOnce) {
  platform::test::SilentListener silent;
  // This port is refused because its listener ends with the block below, after the number has been
  // read, so nothing listens there any more.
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
  // The time-out is set to 1 second, so the silent endpoint must hold the window for about that
  // long, with 0.1 to spare. The refused one must close it sooner, which shows that it did not
  // wait for the time-out.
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
    // Queued as a block of its own, so the press on Send has returned and the request is under way
    // when Cancel is pressed.
    platform::DispatchQueue::main()->async([&] { controller->cancelButton->performClick(); });
  });
  // The listener never answers, so a window that closes this soon was closed by Cancel.
  EXPECT_LT(open, 2);
  ASSERT_TRUE(controller->urlTask);
  // The window is shown again: the completion of the cancelled request must not close it.
  controller->showWindow();
  EXPECT_TRUE(platform::RunLoop::main().runUntil(
      [&] { return controller->urlTask->state() == platform::URLSessionDataTask::State::completed; }, 5s));
  EXPECT_EQ(controller->urlTask->error().value().code(), platform::URLError::Code::cancelled);
  // The task can count as completed before its completion has reached the main queue. The pause
  // and the drain give a late one the chance to do harm before the window is checked.
  std::this_thread::sleep_for(100ms);
  drainMain();
  EXPECT_TRUE(controller->window()->isVisible());
}

TEST_F(CrashReportWindowTest, WithoutAReportSendClosesTheWindowUnsent) {
  ASSERT_TRUE(server.started());
  bundleNaming("http://127.0.0.1:" + std::to_string(server.port()));
  auto controller = std::make_shared<CrashReportWindowController>();
  // The endpoint is there, so the missing report is the only reason for not sending.
  EXPECT_TRUE(controller->endpoint);
  const double open = runModal(*controller, std::nullopt, [&] { controller->sendReportButton->performClick(); });
  EXPECT_LT(open, 2);
  EXPECT_FALSE(controller->urlTask);
  EXPECT_FALSE(controller->window()->isVisible());
  EXPECT_FALSE(kept()) << "nothing was posted";
}

TEST_F(CrashReportWindowTest, WithoutAHostSendSaysSoAndTheWindowStaysUntilTheReportIsSaved) {
  ASSERT_TRUE(server.started());
  using platform::ModalRequest;
  namespace ModalResponse = platform::ModalResponse;
  struct Case {
    const char* name;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"no host", std::nullopt},
      {"empty host", ""},
      {"plain http off the loopback", "http://crash.example.com"},
  };
  const std::string report = "Process: Tamberlyn [3]\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundleNaming(c.host);
    auto controller = std::make_shared<CrashReportWindowController>();
    EXPECT_FALSE(controller->endpoint);
    const fs::path target = folder.path() / (std::string(c.name) + ".txt");
    // The host's record grows over all the cases, so the count at the end starts from here.
    const std::size_t modalsBefore = host->modalRequests().size();
    struct Step {
      const char* name;
      long alertAnswer;
      std::optional<fs::path> savedTo;  // the save panel's answer; nothing cancels it
    };
    // All three steps run in one modal session. The first two must leave the window usable, or the
    // next press on Send could not follow.
    const Step steps[] = {{"the offer turned down", ModalResponse::alertSecondButtonReturn, std::nullopt},
                          {"the save panel cancelled", ModalResponse::alertFirstButtonReturn, std::nullopt},
                          {"saved", ModalResponse::alertFirstButtonReturn, target}};
    std::vector<std::string> upAfter;
    runModal(*controller, report, [&] {
      controller->emailTextField->setStringValue("me@example.com");
      for (const auto& step : steps) {
        // Both answers are set before the press, because the alert and the save panel run to their
        // end inside it.
        host->scriptAlert(CrashReportWindowController::notSentTitle, {step.alertAnswer, false, {}, {}});
        host->setDefaultAnswer(ModalRequest::Kind::savePanel,
                               {step.savedTo ? ModalResponse::ok : ModalResponse::cancel, false, step.savedTo, {}});
        controller->sendReportButton->performClick();
        if (controller->window()->isVisible() && controller->sendReportButton->isEnabled()) upAfter.push_back(step.name);
      }
    });
    EXPECT_EQ(upAfter, (std::vector<std::string>{"the offer turned down", "the save panel cancelled", "saved"}))
        << "the window closes only once the report is saved, and after that on the main queue";
    EXPECT_FALSE(controller->window()->isVisible());
    EXPECT_FALSE(controller->urlTask);
    EXPECT_EQ(controller->savedTo, target);
    std::ifstream in(target);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(saved, CrashReportWindowController::submittedText("me@example.com", "", report));
    // Exactly read and write for the owner: the file holds the user's email address and report,
    // and group and others get no access.
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // Each Send said that nothing was sent.
    int told = 0;
    for (std::size_t i = modalsBefore; i < host->modalRequests().size(); ++i) {
      const auto& shown = host->modalRequests()[i];
      // Save panels are in the same record, so only the entries with the alert's title are
      // counted.
      if (shown.title != CrashReportWindowController::notSentTitle) continue;
      ++told;
      EXPECT_NE(shown.message.find("not sent"), std::string::npos) << shown.message;
    }
    EXPECT_EQ(told, 3);
  }
  EXPECT_FALSE(kept()) << "nothing was posted";
}

TEST_F(CrashReportWindowTest, AReportThatCannotBeSavedIsSaidSoAndTheWindowStays) {
  bundleNaming(std::nullopt);
  auto controller = std::make_shared<CrashReportWindowController>();
  // The parent folder does not exist, so the panel returns a path that cannot be written.
  const fs::path target = folder.path() / "no such folder" / "report.txt";
  host->scriptAlert(CrashReportWindowController::notSentTitle,
                    {platform::ModalResponse::alertFirstButtonReturn, false, {}, {}});
  host->setDefaultAnswer(platform::ModalRequest::Kind::savePanel, {platform::ModalResponse::ok, false, target, {}});
  bool stayed = false;
  std::string said;
  runModal(*controller, "report", [&] {
    controller->sendReportButton->performClick();
    stayed = controller->window()->isVisible();
    // The last modal shown comes after the not-sent alert and the save panel, so its title tells
    // how the saving went.
    said = host->modalRequests().back().title;
    // The window stays after the failure, so without this press runModal() would not return.
    controller->cancelButton->performClick();
  });
  EXPECT_TRUE(stayed);
  EXPECT_EQ(said, CrashReportWindowController::notSavedTitle);
  // The path is recorded only for a report that was really written.
  EXPECT_FALSE(controller->savedTo);
  EXPECT_FALSE(fs::exists(target));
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
    // Takes down the sheet alone. The window under it is still running modally, so Cancel has to
    // follow to end the session.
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
