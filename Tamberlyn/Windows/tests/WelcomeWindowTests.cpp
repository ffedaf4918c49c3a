// The welcome window: the one-time import offer and the notifications when it closes, the
// buttons' highlight under the pointer and the pages they open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Tamberlyn/Shell/Notifications.hpp"
#include "Tamberlyn/Windows/WelcomeWindowController.hpp"
#include "platform/notifications/UserNotificationCenter.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/Workspace.hpp"
#include "tests/support/FoundationTestSupport.hpp"
#include "tests/support/OwnProcess.hpp"
#include "tests/support/WindowHostFixture.hpp"
#include "tests/support/app/UserSettingsTestSupport.hpp"

namespace {

using tamberlyn::WelcomeWindowButton;
using tamberlyn::WelcomeWindowController;

// Gives each test its own settings folder and records pages instead of opening them. The recording
// lambdas hold `this`, so neither they nor a controller using them may outlive the fixture.
class WelcomeWindowTest : public WindowHostTest {
 protected:
  void SetUp() override {
    WindowHostTest::SetUp();
    // Returning true reports the page as opened; the tests then compare the recorded addresses.
    platform::Workspace::setURLOpener([this](const std::string& url) {
      opened.push_back(url);
      return true;
    });
  }
  void TearDown() override {
    // Removed first, because the opener writes into `opened`, which goes away with this fixture.
    platform::Workspace::setURLOpener(nullptr);
    WindowHostTest::TearDown();
  }
  // The importer as the tests see it: each call's countOnly, answering `found`.
  WelcomeWindowController::Importer recordingImporter(std::int64_t found) {
    // `found` is copied, since the importer runs only when the window closes, after this function
    // has returned.
    return [this, found](bool countOnly) {
      imports.push_back(countOnly);
      return found;
    };
  }
  // A point of the button, in screen coordinates.
  static platform::Point onScreen(const WelcomeWindowButton& button, platform::Point inButton) {
    // Converting to a null view gives window coordinates, which the window then turns into screen
    // coordinates, the ones the host's mouse calls take.
    return button.window()->convertPointToScreen(button.convertPointTo(inButton, nullptr));
  }

  // Must stay above `settings`, which is built from its path and so has to be destroyed before it.
  platform::test::TemporaryFolder folder;
  tamberlyn::testing::PrivateUserSettings settings{folder.path()};
  std::vector<bool> imports;
  std::vector<std::string> opened;
};

// `imports` holds one countOnly value for each importer call. With 2 found, the first call (true)
// returns 2 and a second (false) imports; with 0 the first call is the last; once offered, even 3
// waiting connections lead to no call.
TEST_F(WelcomeWindowTest, ClosingOffersTheImportOnceWhateverItFinds) {
  struct Case {
    const char* name;
    bool alreadyOffered;
    std::int64_t found;
    std::vector<bool> imports;
  };
  const Case cases[] = {
      {"connections found: counted, then asked and imported", false, 2, {true, false}},
      {"none found: no question, the offer still counts", false, 0, {true}},
      {"offered before", true, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    imports.clear();
    // Set for each case, because the case before leaves the flag true and would suppress the next
    // offer.
    settings.settings->offeredToImportApps.setWrappedValue(c.alreadyOffered);
    auto welcome = std::make_shared<WelcomeWindowController>(recordingImporter(c.found));
    welcome->showWindow();
    EXPECT_TRUE(imports.empty()) << "nothing is offered while it is open";
    ASSERT_TRUE(welcome->closeButton);
    welcome->closeButton->performClick();
    EXPECT_FALSE(welcome->window()->isVisible());
    EXPECT_EQ(imports, c.imports);
    EXPECT_TRUE(settings.settings->offeredToImportApps.wrappedValue());
    // The window is already closed here, so this checks that closing again does not repeat the
    // offer.
    welcome->window()->close();
    EXPECT_EQ(imports, c.imports) << "a second close offers nothing more";
  }
}

// The notification object is made once per process; the recorder has a delegate once it is.
TEST_F(WelcomeWindowTest, TheNotificationsAreSetUpAfterTheOffer) {
  // A process of its own starts without the notification object, whatever other tests have run,
  // and leaves them none behind.
  testsupport::inOwnProcess([&] {
    auto center = platform::UserNotificationCenter::makeRecorder();
    // Installed before the window closes, so that the setup finds this recorder as the current
    // center.
    platform::UserNotificationCenter::setCurrent(center);
    std::vector<bool> notificationsBeforeOffer;
    auto welcome = std::make_shared<WelcomeWindowController>([&](bool) {
      // respond() is false while the recorder has no delegate, so each importer call notes whether
      // the setup had already happened.
      notificationsBeforeOffer.push_back(center->respond("probe", "probe"));
      return std::int64_t{0};
    });
    welcome->showWindow();
    // The window's own close control.
    welcome->window()->performClose();
    // Exactly one false: the importer was called once, as nothing was found, and before the setup.
    EXPECT_EQ(notificationsBeforeOffer, std::vector<bool>{false});
    EXPECT_TRUE(center->respond("probe", "probe")) << "the notifications are set up once it has closed";
  });
}

TEST_F(WelcomeWindowTest, ItFloatsCentredAndEachButtonLightsUnderThePointerAndOpensItsPageOnlyOnAClickInside) {
  auto welcome = std::make_shared<WelcomeWindowController>();
  welcome->showWindow();
  const auto& window = *welcome->window();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.title(), "Welcome to Tamberlyn");
  EXPECT_EQ(window.level(), platform::windowLevelForKey(5));
  const auto screen = host->screens().front().visibleFrame;
  // One unit of tolerance allows for rounding when the window is centred.
  EXPECT_NEAR(window.frame().midX(), screen.midX(), 1);

  struct Case {
    std::shared_ptr<WelcomeWindowButton> button;
    std::string page;
  };
  const Case cases[] = {{welcome->gettingStartedButton, "https://tamberlynvpn.com/support/getting_started/"},
                        {welcome->documentationButton, "https://tamberlynvpn.com/support/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto& button = *c.button;
    const platform::Point inside = onScreen(button, {button.bounds().midX(), button.bounds().midY()});
    // Lies 20 beyond the button's edge in its own coordinates, at the same horizontal middle as
    // `inside`.
    const platform::Point outside = onScreen(button, {button.bounds().midX(), button.bounds().maxY() + 20});
    ASSERT_TRUE(button.backgroundImage);
    EXPECT_TRUE(button.backgroundImage->isHidden());

    host->moveMouse(inside);
    EXPECT_TRUE(button.mouseInside);
    EXPECT_FALSE(button.backgroundImage->isHidden()) << "lit while the pointer is over it";
    host->moveMouse(outside);
    EXPECT_FALSE(button.mouseInside);
    EXPECT_TRUE(button.backgroundImage->isHidden());

    // Cleared for each button; otherwise the first button's page would still be listed when the
    // second is checked.
    opened.clear();
    host->moveMouse(inside);
    // The press starts inside and only the release is outside, so this fails if a page opens on
    // the press alone.
    host->mouseDownAt(inside);
    host->mouseDraggedTo(outside);
    host->mouseUpAt(outside);
    EXPECT_TRUE(opened.empty()) << "a press released outside opens nothing";

    host->moveMouse(inside);
    host->clickAt(inside);
    // Comparing the whole list also catches a page opened twice by one click.
    EXPECT_EQ(opened, std::vector<std::string>{c.page});
    // The pointer is still inside, so it is the click that hides the highlight and not the pointer
    // leaving.
    EXPECT_TRUE(button.backgroundImage->isHidden()) << "the highlight goes with the click";
    // Takes the pointer off this button before the next one is tried.
    host->moveMouse(outside);
  }
}

}  // namespace
