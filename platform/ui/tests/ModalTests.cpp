#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Alert.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/SavePanel.hpp"
#include "platform/ui/TrustPanel.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;

namespace {

using ModalTest = WindowHostTest;

std::unique_ptr<Alert> disconnectAlert() {
  auto alert = std::make_unique<Alert>();
  alert->setMessageText("Disconnect Office?");
  alert->setInformativeText("The connection is in use.");
  alert->addButtonWithTitle("Disconnect");
  alert->addButtonWithTitle("Cancel");
  alert->addButtonWithTitle("Later");
  alert->setShowsSuppressionButton(true);
  alert->suppressionButton()->setTitle("Do not ask again");
  return alert;
}

TEST_F(ModalTest, AlertTakesItsScriptedAnswerByTitleAndRecordsWhatItShowed) {
  host->scriptAlert("Disconnect Office?", {ModalResponse::alertThirdButtonReturn, true, {}, {}});
  auto alert = disconnectAlert();
  auto icon = Image::systemImageNamed("NSCaution");
  alert->setIcon(icon);
  EXPECT_EQ(alert->runModal(), 1002);
  EXPECT_EQ(alert->suppressionButton()->state(), ControlState::on);
  ASSERT_EQ(host->modalRequests().size(), 1u);
  const ModalRequest& shown = host->modalRequests()[0];
  EXPECT_EQ(shown.kind, ModalRequest::Kind::alert);
  EXPECT_EQ(shown.title, "Disconnect Office?");
  EXPECT_EQ(shown.message, "The connection is in use.");
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Disconnect", "Cancel", "Later"}));
  EXPECT_EQ(shown.suppressionText, "Do not ask again");
  EXPECT_EQ(shown.icon, icon);
  EXPECT_FALSE(alert->window()->isVisible());
  EXPECT_FALSE(Application::shared().isRunningModal());
}

// The text starts after the icon when there is one and at the margin when there is none, and
// the window is only as tall as the icon needs when it has one.
TEST_F(ModalTest, AlertTextTakesTheIconsColumnOnlyWhenThereIsAnIcon) {
  struct Case {
    const char* name;
    std::shared_ptr<Image> icon;
    double textX;
    bool iconShown;
  };
  const Case cases[] = {{"no icon", nullptr, 20, false}, {"an icon", Image::systemImageNamed("NSCaution"), 100, true}};
  for (const auto& c : cases) {
    Alert alert;
    alert.setMessageText("Tamberlyn was moved");
    alert.setIcon(c.icon);
    alert.layout();
    View& content = *alert.window()->contentView();
    const View* message = nullptr;
    const View* icon = nullptr;
    for (const auto& v : content.subviews()) {
      if (v->identifier() == "alert.message") message = v.get();
      if (v->identifier() == "alert.icon") icon = v.get();
    }
    ASSERT_TRUE(message) << c.name;
    EXPECT_EQ(message->frame().x(), c.textX) << c.name;
    EXPECT_EQ(message->frame().maxX(), 400) << c.name;
    EXPECT_EQ(icon != nullptr, c.iconShown) << c.name;
    // One line of title over the OK button: the icon's height, else the text's.
    EXPECT_EQ(content.frame().height() >= 20 + 64 + 20 + 28 + 20, c.iconShown) << c.name;
  }
}

TEST_F(ModalTest, UnscriptedAlertAnswersWithItsFirstButtonAndAnAlertWithoutButtonsShowsOK) {
  Alert alert;
  alert.setMessageText("Tamberlyn was moved");
  EXPECT_EQ(alert.runModal(), ModalResponse::alertFirstButtonReturn);
  EXPECT_EQ(host->modalRequests().back().buttons, std::vector<std::string>{"OK"});
  EXPECT_TRUE(host->modalRequests().back().suppressionText.empty());
  host->setDefaultAnswer(ModalRequest::Kind::alert, {ModalResponse::alertSecondButtonReturn, false, {}, {}});
  EXPECT_EQ(disconnectAlert()->runModal(), 1001);
}

TEST_F(ModalTest, NestedLoopRunsABlockPostedFromAnotherThreadWhileTheAlertIsUp) {
  std::atomic<bool> ranOnMain{false};
  int depthInBlock = 0;
  std::atomic<bool> workerBack{false};
  std::thread worker;
  ModalAnswer answer{ModalResponse::alertSecondButtonReturn, false, {}, [&] { return workerBack.load(); }};
  host->scriptAlert("Disconnect Office?", answer);
  // The worker starts once the alert is up and waits for the main thread, as a connection
  // thread does when it asks the main queue for something.
  DispatchQueue::main()->async([&] {
    worker = std::thread([&] {
      DispatchQueue::main()->sync([&] {
        ranOnMain = DispatchQueue::isMainThread();
        depthInBlock = RunLoop::main().depth();
      });
      workerBack = true;
    });
  });
  long response = disconnectAlert()->runModal();
  worker.join();
  EXPECT_EQ(response, 1001);
  EXPECT_TRUE(ranOnMain);
  EXPECT_GE(depthInBlock, 1);
}

TEST_F(ModalTest, NestedLoopKeepsMainQueueTimersGoing) {
  Clock::setCurrent(nullptr);  // real time for this one
  bool fired = false;
  DispatchQueue::main()->asyncAfter(std::chrono::milliseconds(20), [&] { fired = true; });
  host->scriptAlert("Disconnect Office?", {ModalResponse::alertFirstButtonReturn, false, {}, [&] { return fired; }});
  EXPECT_EQ(disconnectAlert()->runModal(), 1000);
  EXPECT_TRUE(fired);
}

TEST_F(ModalTest, AUserPressingAButtonEndsTheSessionWithItsResponse) {
  struct Case {
    const char* what;
    std::function<void(Alert&)> act;
    long expected;
  };
  const Case cases[] = {
      {"click second",
       [&](Alert& a) {
         Rect f = a.buttons()[1]->frame();
         host->click(*a.window(), {f.midX(), f.midY()});
       },
       1001},
      {"Return", [&](Alert&) { host->keyDown(KeyCode::returnKey, "\r"); }, 1000},
      {"Escape on Cancel", [&](Alert&) { host->keyDown(KeyCode::escape, "\033"); }, 1001},
  };
  for (const Case& c : cases) {
    auto alert = disconnectAlert();
    bool never = false;
    host->scriptAlert("Disconnect Office?", {0, false, {}, [&] { return never; }});
    Alert* raw = alert.get();
    DispatchQueue::main()->async([&, raw] { c.act(*raw); });
    EXPECT_EQ(alert->runModal(), c.expected) << c.what;
  }
}

TEST_F(ModalTest, OtherWindowsTakeNoClicksWhileAModalSessionRuns) {
  auto other = std::make_shared<Window>(Rect(0, 0, 100, 100), WindowStyleMask::titled);
  int clicks = 0;
  auto button = Button::buttonWithTitle("Other", [&](Control&) { ++clicks; });
  button->setFrame({0, 0, 100, 100});
  other->contentView()->addSubview(button);
  other->orderFront();
  bool tried = false;
  host->scriptAlert("Disconnect Office?", {1000, false, {}, [&] { return tried; }});
  DispatchQueue::main()->async([&] {
    host->click(*other, {50, 50});
    tried = true;
  });
  disconnectAlert()->runModal();
  EXPECT_EQ(clicks, 0);
  host->click(*other, {50, 50});
  EXPECT_EQ(clicks, 1);
}

TEST_F(ModalTest, SavePanelAnswersAScriptedFileWithTheAllowedExtension) {
  auto panel = SavePanel::savePanel();
  panel->setNameFieldLabel("Save As:");
  panel->setNameFieldStringValue("Office Log.txt");
  panel->setDirectoryURL("/home/u/Desktop");
  panel->setAllowedFileExtensions({"txt"});
  EXPECT_EQ(panel->runModal(), ModalResponse::cancel);  // unscripted: the user cancels
  EXPECT_FALSE(panel->url());
  const ModalRequest& shown = host->modalRequests().back();
  EXPECT_EQ(shown.kind, ModalRequest::Kind::savePanel);
  EXPECT_EQ(shown.nameFieldLabel, "Save As:");
  EXPECT_EQ(shown.nameFieldStringValue, "Office Log.txt");
  EXPECT_EQ(shown.directory, std::filesystem::path("/home/u/Desktop"));

  host->setDefaultAnswer(ModalRequest::Kind::savePanel, {ModalResponse::ok, false, "/tmp/out/Office Log", {}});
  EXPECT_EQ(panel->runModal(), ModalResponse::ok);
  EXPECT_EQ(panel->url(), std::filesystem::path("/tmp/out/Office Log.txt"));
}

TEST_F(ModalTest, SavePanelNamesThatWouldLeaveTheFolderGiveNoFile) {
  struct Case {
    std::string name;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"Office Log.txt", "/d/Office Log.txt"},
      {"Office Log", "/d/Office Log.txt"},
      {"notes.md", "/d/notes.md.txt"},
      {"", std::nullopt},
      {"..", std::nullopt},
      {"../etc/passwd", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = SavePanel::resolve("/d", c.name, {"txt"});
    if (c.expected)
      EXPECT_EQ(got, std::filesystem::path(*c.expected)) << c.name;
    else
      EXPECT_FALSE(got) << c.name;
  }
  EXPECT_EQ(SavePanel::resolve("/d", "x.log", {}), std::filesystem::path("/d/x.log"));
}

TEST_F(ModalTest, SavePanelTypedNameInItsOwnWindow) {
  auto panel = SavePanel::savePanel();
  panel->setDirectoryURL("/tmp");
  panel->setAllowedFileExtensions({"txt"});
  host->setDefaultAnswer(ModalRequest::Kind::savePanel, {0, false, {}, [] { return false; }});
  DispatchQueue::main()->async([&] {
    host->typeText("report");
    host->keyDown(KeyCode::returnKey, "\r");
  });
  // A scripted answer that never comes: the user's typing and Return decide.
  EXPECT_EQ(panel->runModal(), ModalResponse::ok);
  EXPECT_EQ(panel->url(), std::filesystem::path("/tmp/report.txt"));
}

TEST_F(ModalTest, TrustPanelAnswersOneOnlyForItsDefaultButton) {
  auto ask = [&] {
    TrustPanel panel;
    panel.setDefaultButtonTitle("Continue");
    panel.setAlternateButtonTitle("Cancel");
    panel.setInformativeText("The certificate for this server is invalid.");
    panel.setShowsHelp(true);
    return panel.runModalForTrust({"vpn.example.com", "Example CA"},
                                  "Tamberlyn can't verify the identity of the server \"vpn.example.com\".");
  };
  EXPECT_EQ(ask(), 0);
  const ModalRequest& shown = host->modalRequests().back();
  EXPECT_EQ(shown.kind, ModalRequest::Kind::trustPanel);
  EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Continue", "Cancel"}));
  EXPECT_EQ(shown.certificates, (std::vector<std::string>{"vpn.example.com", "Example CA"}));
  host->setDefaultAnswer(ModalRequest::Kind::trustPanel, {ModalResponse::alertFirstButtonReturn, false, {}, {}});
  EXPECT_EQ(ask(), 1);
}

}  // namespace

namespace {

TEST_F(ModalTest, StopModalEndsTheInnermostSessionFirst) {
  auto outer = std::make_shared<Window>(Rect(0, 0, 200, 100), WindowStyleMask::titled);
  auto inner = std::make_shared<Window>(Rect(0, 0, 200, 100), WindowStyleMask::titled);
  long innerResponse = 0;
  DispatchQueue::main()->async([&] {
    DispatchQueue::main()->async([] { Application::shared().stopModal(ModalResponse::ok); });
    innerResponse = Application::shared().runModalForWindow(*inner);
    EXPECT_EQ(Application::shared().modalWindow(), outer.get());
    Application::shared().stopModal(ModalResponse::cancel);
  });
  EXPECT_EQ(Application::shared().runModalForWindow(*outer), ModalResponse::cancel);
  EXPECT_EQ(innerResponse, ModalResponse::ok);
}

}  // namespace
