/*
 * Checks the button-row helper and three ways of putting up an alert, with a scripted window host
 * standing in for the user. The blocking alert returns its answer from the call, so its answer is
 * scripted before it is shown. The asynchronous alert calls its handler inside the button press,
 * while the alerts of the shared AlertWindow are found by uuid and answer through a block on the
 * main queue, so their tests drain that queue before looking at the answers. The main queue, the
 * shared AlertWindow, the main bundle and the application icon outlive a single test, so what a
 * test leaves in them has to be cleaned up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "Tamberlyn/Windows/AlertWindowController.hpp"
#include "Tamberlyn/Windows/AsyncAlertWindowController.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/foundation/Bundle.hpp"
#include "platform/ui/Alert.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/ProgressIndicator.hpp"
#include "platform/ui/StackView.hpp"
#include "platform/ui/TextField.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace tamberlyn;
using platform::Rect;
using Response = TamberlynUI::AlertResponse;

namespace {

using AlertTest = WindowHostTest;

// Goes on until the run loop reports nothing more to do, so a block that is queued by another
// block is run as well. Call it on the main thread.
void drainMainQueue() {
  while (platform::RunLoop::main().runOnce()) {
  }
}

// Buttons whose titles are narrower than 100 points and one that is wider.
TEST_F(AlertTest, ButtonRowFromTheRightGivesButtonsAtLeast100PointsAndKeepsOtherViewsWidths) {
  // The frames expected below follow from a right margin of 10 and a gap of 12. In 400 points the
  // first button ends at 390 and starts at 390 - 100 = 290, and the next starts at 290 - 12 - 100
  // = 178.
  auto container = std::make_shared<platform::View>(Rect(0, 0, 400, 60));
  auto ok = platform::Button::buttonWithTitle("OK");
  auto cancel = platform::Button::buttonWithTitle("Cancel");
  auto wide = platform::Button::buttonWithTitle("Import the preconfigured connections now");
  const double wideWidth = wide->intrinsicContentSize().width;
  // The case with a wide button only shows that a natural width is kept if that width is above the
  // minimum of 100, so the test stops here if the font makes it narrower.
  ASSERT_GT(wideWidth, 100);
  auto progress = std::make_shared<platform::ProgressIndicator>(Rect(5, 17, 16, 16));

  struct Case {
    const char* name;
    std::vector<std::shared_ptr<platform::View>> views;
    std::vector<Rect> frames;
  };
  // The wide button ends at 290 - 12 = 278, which puts the one after it at 278 - wideWidth - 12 -
  // 100 = 166 - wideWidth. The indicator keeps its 16 points and starts at 290 - 12 - 16 = 262. An
  // absent view has an empty frame in the list so that views and frames share one index.
  const Case cases[] = {
      {"one", {ok}, {{290, 12, 100, 28}}},
      {"two, 12 apart", {ok, cancel}, {{290, 12, 100, 28}, {178, 12, 100, 28}}},
      {"three, one wide", {ok, wide, cancel}, {{290, 12, 100, 28}, {278 - wideWidth, 12, wideWidth, 28}, {166 - wideWidth, 12, 100, 28}}},
      {"a progress indicator keeps its width, y and height", {ok, progress}, {{290, 12, 100, 28}, {262, 17, 16, 16}}},
      {"absent views are skipped and leave no gap", {nullptr, ok, nullptr, cancel}, {{}, {290, 12, 100, 28}, {}, {178, 12, 100, 28}}},
  };
  for (const auto& c : cases) {
    // The cases share the same views, so each starts by undoing the layout of the one before. The
    // width of 60 is below the minimum, so a button that was not laid out would show up as too
    // narrow.
    for (const auto& v : c.views)
      if (v && v != progress) v->setFrame({0, 12, 60, 28});
    progress->setFrame({5, 17, 16, 16});
    layoutButtonsFromRight(container.get(), c.views);
    for (size_t i = 0; i < c.views.size(); ++i) {
      // Keeps the null entries from being dereferenced; their empty frames are placeholders and
      // are not compared.
      if (!c.views[i]) continue;
      EXPECT_EQ(c.views[i]->frame(), c.frames[i]) << c.name << " view " << i;
    }
  }

  // A window container is read by its frame; an absent container changes nothing.
  platform::Window window(Rect(300, 300, 250, 120), platform::WindowStyleMask::titled);
  // The window is 250 wide, so the first button starts at 250 - 10 - 100 = 140 and the second at
  // 140 - 12 - 100 = 28. The window's own origin of 300 does not enter into the positions.
  layoutButtonsFromRight(&window, {ok, cancel});
  EXPECT_EQ(ok->frame(), Rect(140, 12, 100, 28));
  EXPECT_EQ(cancel->frame(), Rect(28, 12, 100, 28));
  // The casts say which pointer type is meant, which a bare nullptr would not. The button must
  // still have the frame from the window call afterwards.
  layoutButtonsFromRight(static_cast<const platform::Window*>(nullptr), {ok});
  layoutButtonsFromRight(static_cast<const platform::View*>(nullptr), {ok});
  EXPECT_EQ(ok->frame(), Rect(140, 12, 100, 28));
}

// Each case pairs the code that ends the modal session with the response and the checkbox state
// that showAlert should make of them.
TEST_F(AlertTest, ModalAlertAnswersByItsButtonAndReportsTheSuppressionCheckbox) {
  struct Case {
    long response;
    bool suppressionOn;
    std::optional<std::string> suppressionText;
    Response expected;
    bool suppressed;
  };
  const Case cases[] = {
      {platform::ModalResponse::alertFirstButtonReturn, false, "Do not ask again", Response::firstButton, false},
      {platform::ModalResponse::alertSecondButtonReturn, true, "Do not ask again", Response::secondButton, true},
      {platform::ModalResponse::alertThirdButtonReturn, true, "Do not ask again", Response::thirdButton, true},
      // Any other end of the session counts as the first button.
      {platform::ModalResponse::stop, false, "Do not ask again", Response::firstButton, false},
      // Without a suppression text there is no checkbox to be on.
      {platform::ModalResponse::alertSecondButtonReturn, true, std::nullopt, Response::secondButton, false},
  };
  for (const auto& c : cases) {
    // The answer has to be in place before showAlert, which does not return until the session has
    // ended. Both calls use the same title.
    host->scriptAlert("Enable unsafe commands?", {c.response, c.suppressionOn, {}, {}});
    auto [response, suppressed] =
        TamberlynUI::showAlert("Enable unsafe commands?", "They run programs.", "Enable", "Cancel", "Help", c.suppressionText);
    EXPECT_EQ(response, c.expected) << c.response;
    EXPECT_EQ(suppressed, c.suppressed) << c.response;
    const auto& shown = host->modalRequests().back();
    // The host's record of the last alert shows what reached the screen: the buttons in the order
    // of the arguments, and an empty string where no suppression text was given.
    EXPECT_EQ(shown.message, "They run programs.");
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Enable", "Cancel", "Help"}));
    EXPECT_EQ(shown.suppressionText, c.suppressionText.value_or(""));
  }
  EXPECT_GE(host->activations(), 1);
  // Absent titles add no button.
  TamberlynUI::showAlert("Moved", "Tamberlyn was moved.", "Quit", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(host->modalRequests().back().buttons, std::vector<std::string>{"Quit"});
}

// Shows that a worker can ask the user: its block runs on the main thread, and the worker goes on
// only when that block, with the whole modal session in it, is over.
TEST_F(AlertTest, AWorkerWaitsInsideSyncOnMainForTheAnswer) {
  host->scriptAlert("Import connections?", {platform::ModalResponse::alertSecondButtonReturn, true, {}, {}});
  std::atomic<bool> done{false};
  // Starts out different from the expected answer in both parts, so a block that never ran cannot
  // pass for one that did.
  std::pair<Response, bool> result{Response::firstButton, false};
  std::thread worker([&] {
    corvantis::syncOnMain([&] {
      result = TamberlynUI::showAlert("Import connections?", "Two were found.", "Import", "Later", std::nullopt,
                                      "Do not ask again");
    });
    // Set only after syncOnMain has returned, so once the main thread sees it the result has been
    // written.
    done = true;
  });
  // The main loop must run before the join: the worker is waiting for the main thread, and joining
  // first would leave each waiting for the other.
  EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return done.load(); }, std::chrono::seconds(10)));
  worker.join();
  EXPECT_EQ(result, std::make_pair(Response::secondButton, true));
}

// The same call is made twice, and only the resource folder of the main bundle differs: while it
// exists the alert carries the application's icon, once it is deleted the caution image.
TEST_F(AlertTest, ModalAlertShowsTheCautionIconOnlyOnceTheApplicationIsGone) {
  auto appIcon = platform::Image::bitmap({64, 64}, 1);
  platform::Alert::setApplicationIcon(appIcon);
  // The process id in the name keeps test processes that run at the same time out of each other's
  // folder.
  const auto resources = std::filesystem::temp_directory_path() / ("alert-bundle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(resources);
  // The main bundle is shared by the whole process, so its path is kept here and put back at the
  // end, as the application icon is cleared.
  const auto before = platform::Bundle::main().resourcePath();
  platform::Bundle::setMain(resources);
  TamberlynUI::showAlert("Still here", "", "OK");
  EXPECT_EQ(host->modalRequests().back().icon, appIcon);
  std::filesystem::remove_all(resources);
  TamberlynUI::showAlert("Moved", "", "OK");
  // Stops the test before the next line would read the name of a missing image.
  ASSERT_NE(host->modalRequests().back().icon, nullptr);
  EXPECT_EQ(host->modalRequests().back().icon->name(), "NSCaution");
  platform::Alert::setApplicationIcon(nullptr);
  platform::Bundle::setMain(before);
}

// The parts of an alert that may be left out. The name only tells the reader what a case is for;
// make() does not use it.
struct AsyncAlertCase {
  const char* name;
  std::optional<std::string> dropDownLabel;
  std::optional<std::vector<std::string>> dropDownItems;
  std::optional<std::string> second, third;
};

// Builds configured alerts and collects what they answer, in the order the answers come in.
class AsyncAlertTest : public AlertTest {
 protected:
  std::shared_ptr<AsyncAlertWindowController> make(const AsyncAlertCase& c) {
    auto alert = std::make_shared<AsyncAlertWindowController>();
    alert->configure("Log in to Office", "The server asks you to log in with a browser.", c.dropDownLabel,
                     c.dropDownItems, "Always use this browser", "Open", c.second, c.third);
    // The handler writes into this fixture, so an alert must not answer after the fixture is gone.
    // It runs inside the press, which is why the tests read the answers without draining the main
    // queue.
    alert->responseHandler = [this](Response r, bool s, std::intptr_t i) { answers.push_back({r, s, i}); };
    return alert;
  }
  struct Answer {
    Response response;
    bool suppressed;
    std::intptr_t index;
    bool operator==(const Answer&) const = default;
  };
  std::vector<Answer> answers;
};

// Gives plain pointers so that a row can be compared by identity and order in one expectation.
// They do not own the views and are good only while something else keeps those alive.
std::vector<platform::View*> arranged(const platform::StackView& stack) {
  std::vector<platform::View*> views;
  for (const auto& v : stack.arrangedSubviews()) views.push_back(v.get());
  return views;
}

// Uses an alert with all its optional parts, so every row and button is there to be measured.
TEST_F(AsyncAlertTest, ContentStacksInTheOrderAndSpacingOfTheAlert) {
  auto alert = make({"all", "Browser", std::vector<std::string>{"Default", "Firefox", "Chromium"}, "Cancel", "Help"});
  auto& window = *alert->window();
  EXPECT_EQ(window.styleMask(), platform::WindowStyleMask::titled);
  EXPECT_EQ(window.title(), "");
  // Equal minimum and maximum widths fix the content at 540 points, leaving only the height to
  // follow the text.
  EXPECT_EQ(window.contentMinSize().width, 540);
  EXPECT_EQ(window.contentMaxSize().width, 540);

  // The tree: icon beside the column; the column's rows; the buttons right to left from the first.
  ASSERT_EQ(alert->rootStack->superview(), window.contentView().get());
  EXPECT_EQ(arranged(*alert->rootStack), (std::vector<platform::View*>{alert->iconView.get(), alert->textColumn.get()}));
  EXPECT_EQ(arranged(*alert->textColumn),
            (std::vector<platform::View*>{alert->titleLabel.get(), alert->messageLabel.get(), alert->dropDownRow.get(),
                                          alert->suppressionCheckbox.get(), alert->buttonRow.get()}));
  EXPECT_EQ(arranged(*alert->dropDownRow),
            (std::vector<platform::View*>{alert->dropDownLabel.get(), alert->dropDownPopUp.get()}));
  auto buttons = arranged(*alert->buttonRow);
  // The lines below index into the row and skip its first entry, so a wrong count has to end the
  // test here.
  ASSERT_EQ(buttons.size(), 4u);
  // A plain view comes ahead of the buttons in the row. The buttons follow from left to right as
  // third, second, first, which puts the first at the right edge.
  EXPECT_EQ(buttons[0]->className(), "View");
  EXPECT_EQ(std::vector<platform::View*>(buttons.begin() + 1, buttons.end()),
            (std::vector<platform::View*>{alert->thirdButton.get(), alert->secondButton.get(), alert->firstButton.get()}));
  EXPECT_EQ(alert->dropDownPopUp->itemTitles(), (std::vector<std::string>{"Default", "Firefox", "Chromium"}));

  struct Stack {
    const char* name;
    platform::StackView* stack;
    platform::UserInterfaceLayoutOrientation orientation;
    platform::StackViewAlignment alignment;
    double spacing;
  };
  using O = platform::UserInterfaceLayoutOrientation;
  using A = platform::StackViewAlignment;
  const Stack stacks[] = {
      {"root", alert->rootStack.get(), O::horizontal, A::top, 12},
      {"column", alert->textColumn.get(), O::vertical, A::leading, 12},
      {"drop-down row", alert->dropDownRow.get(), O::horizontal, A::centerY, 6},
      {"button row", alert->buttonRow.get(), O::horizontal, A::centerY, 8},
  };
  for (const auto& s : stacks) {
    EXPECT_EQ(s.stack->orientation(), s.orientation) << s.name;
    EXPECT_EQ(s.stack->alignment(), s.alignment) << s.name;
    EXPECT_EQ(s.stack->spacing(), s.spacing) << s.name;
  }
  EXPECT_EQ(alert->buttonRow->edgeInsets().top, 6);

  // Placed 20 points inside the content, the window as tall as the content needs.
  const Rect root = alert->rootStack->frame();
  EXPECT_EQ(root.minX(), 20);
  // 540 less 20 on either side leaves 500. The height works the same way: the stack's height plus
  // 20 above and 20 below gives the 40 added for the content size.
  EXPECT_EQ(root.width(), 500);
  EXPECT_EQ(root.minY(), 20);
  EXPECT_EQ(window.contentSize(), platform::Size(540, root.height() + 40));
  EXPECT_EQ(alert->iconView->frame().size, platform::Size(72, 72));
  // With y growing upwards, a top edge equal to the stack's height means that the icon sits at the
  // top, as the alignment asks.
  EXPECT_EQ(alert->iconView->frame().maxY(), root.height());
  // The icon's 72 points and the stack's spacing of 12 put the text column at 84.
  EXPECT_EQ(alert->textColumn->frame().minX(), 84);
  // Neighbouring buttons stand 8 points apart, the first ends at the row's right edge.
  const Rect first = alert->firstButton->frame(), second = alert->secondButton->frame(), third = alert->thirdButton->frame();
  EXPECT_EQ(first.minX() - second.maxX(), 8);
  EXPECT_EQ(second.minX() - third.maxX(), 8);
  EXPECT_EQ(first.maxX(), alert->buttonRow->frame().width());
  // Rows of the column stand 12 points apart, top to bottom.
  const Rect title = alert->titleLabel->frame(), message = alert->messageLabel->frame();
  // The title is above the message and y grows upwards, so the gap is the title's lower edge less
  // the message's upper edge.
  EXPECT_EQ(title.minY() - message.maxY(), 12);
  EXPECT_EQ(message.minY() - alert->dropDownRow->frame().maxY(), 12);

  // Return answers with the first button, Escape with the third when there is one.
  EXPECT_EQ(alert->firstButton->keyEquivalent(), "\r");
  // "\033" is the Escape character in octal. Since the third button has it here, the second must
  // have no key at all, or two buttons would claim the same one.
  EXPECT_EQ(alert->thirdButton->keyEquivalent(), "\033");
  EXPECT_EQ(alert->secondButton->keyEquivalent(), "");
}

// Leaves out one part at a time and checks that no gap, row or key is left behind for it.
TEST_F(AsyncAlertTest, OptionalPartsChangeTheRowsAndTheEscapeButton) {
  auto noSecond = make({"third without second", {}, {}, std::nullopt, "Help"});
  auto row = arranged(*noSecond->buttonRow);
  EXPECT_EQ(std::vector<platform::View*>(row.begin() + 1, row.end()),
            (std::vector<platform::View*>{noSecond->thirdButton.get(), noSecond->firstButton.get()}));
  EXPECT_EQ(noSecond->thirdButton->keyEquivalent(), "\033");
  EXPECT_EQ(noSecond->dropDownRow, nullptr);

  auto twoButtons = make({"second only", {}, {}, "Cancel", std::nullopt});
  // Without a third button Escape passes to the second.
  EXPECT_EQ(twoButtons->secondButton->keyEquivalent(), "\033");

  auto emptyList = make({"an empty list builds no row", "Browser", std::vector<std::string>{}, {}, {}});
  EXPECT_EQ(emptyList->dropDownRow, nullptr);
  // The four rows left are the title, the message, the checkbox and the buttons.
  EXPECT_EQ(arranged(*emptyList->textColumn).size(), 4u);

  auto noLabel = make({"no label", std::nullopt, std::vector<std::string>{"A", "B"}, {}, {}});
  // The label is left out of the row, yet the object exists and is hidden, so code that touches it
  // needs no null check in this case.
  EXPECT_EQ(arranged(*noLabel->dropDownRow), std::vector<platform::View*>{noLabel->dropDownPopUp.get()});
  EXPECT_TRUE(noLabel->dropDownLabel->isHidden());
}

// Answers the same alert twice, which also shows that it can be shown again after an answer.
TEST_F(AsyncAlertTest, EachPressClosesTheWindowAndAnswersWithTheCheckboxAndTheChoice) {
  auto alert = make({"answers", "Browser", std::vector<std::string>{"Default", "Firefox", "Chromium"}, "Cancel", {}});
  alert->show();
  auto& window = *alert->window();
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.level(), platform::WindowLevel::floating);
  alert->secondButton->performClick();
  EXPECT_FALSE(window.isVisible());
  ASSERT_EQ(answers.size(), 1u);
  // Nothing was touched before this press, so the checkbox is off and the choice is the first
  // item, index 0.
  EXPECT_EQ(answers[0], (Answer{Response::secondButton, false, 0}));

  alert->show();
  alert->dropDownPopUp->chooseItem(2);
  alert->suppressionCheckbox->performClick();
  // Goes in as a key press, not as a click, so it also tests that Return reaches the first button.
  // The answer carries index 2, counted from zero, for "Chromium".
  host->keyDown(platform::KeyCode::returnKey, "\r");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], (Answer{Response::firstButton, true, 2}));
}

// For the alerts of AlertWindow::shared(), which keeps its open windows from one test to the next
// unless they are closed.
class AlertWindowTest : public AlertTest {
 protected:
  // Alerts a test leaves open are closed after it; their callbacks still find this.
  std::vector<AlertWindow::AlertResponse> responses;
  std::vector<std::string> closedUUIDs;
  void TearDown() override {
    // close() only queues its work on the main queue, so the drain below has to follow before the
    // fixture goes away. Alerts are closed by uuid, so one without a uuid is passed over.
    for (const auto& c : AlertWindow::shared().activeWindows())
      if (c->uuid) AlertWindow::shared().close(*c->uuid);
    drainMainQueue();
    AlertTest::TearDown();
  }
};

TEST_F(AlertWindowTest, WithoutButtonTitlesOneOKButtonAndAtLeast150PointsOfContent) {
  AlertWindow::shared().show("No identity", "None found.", {}, {}, {}, "u-1", [&](auto r) { responses.push_back(r); });
  auto controller = AlertWindow::shared().activeWindows().back();
  auto& window = *controller->window();
  EXPECT_EQ(window.title(), "Tamberlyn");
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.level(), platform::WindowLevel::floating);
  EXPECT_EQ(controller->button1->title(), "OK");
  // The second and third buttons exist even when they have no title. They are disabled as well as
  // hidden.
  for (auto* hidden : {controller->button2.get(), controller->button3.get()}) {
    EXPECT_TRUE(hidden->isHidden());
    EXPECT_FALSE(hidden->isEnabled());
  }
  EXPECT_EQ(window.contentSize().height, 150);
  const double W = window.contentSize().width;
  // The margin is 13 points on each side: the button starts at the width less 13 less its own 100.
  // The title's top edge is likewise 13 below the top, at 150 - 13 = 137, and the message follows
  // 13 below the title.
  EXPECT_EQ(controller->button1->frame(), Rect(W - 13 - 100, 13, 100, 28));
  EXPECT_EQ(controller->titleTextField->frame().maxY(), 150 - 13);
  EXPECT_EQ(controller->messageTextField->frame().maxY(), controller->titleTextField->frame().minY() - 13);

  // The answer arrives on the main queue, not inside the press.
  controller->button1->performClick();
  // The window goes away inside the press, but the callback is still waiting in the queue, so
  // closing and answering are two separate moments.
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(responses.empty());
  drainMainQueue();
  EXPECT_EQ(responses, std::vector<AlertWindow::AlertResponse>{AlertWindow::AlertResponse::firstButton});
  EXPECT_TRUE(AlertWindow::shared().activeWindows().empty());
  // Closing an answered alert finds nothing.
  AlertWindow::shared().close("u-1");
  drainMainQueue();
  EXPECT_EQ(responses.size(), 1u);

  // A close already queued when the user presses does not answer a second time.
  AlertWindow::shared().show("Again", "Press.", {}, {}, {}, "u-4", [&](auto r) { responses.push_back(r); });
  // The order matters: the close is queued first and the press comes before the drain. The press
  // wins, so the response is firstButton and not closed, and the queued close then finds nothing
  // left to answer.
  AlertWindow::shared().close("u-4");
  AlertWindow::shared().activeWindows().back()->button1->performClick();
  drainMainQueue();
  EXPECT_EQ(responses, (std::vector<AlertWindow::AlertResponse>{AlertWindow::AlertResponse::firstButton,
                                                                AlertWindow::AlertResponse::firstButton}));
  EXPECT_TRUE(AlertWindow::shared().activeWindows().empty());
}

TEST_F(AlertWindowTest, LongTextGrowsTheWindowAndEachButtonAnswersAsItself) {
  std::string longMessage;
  // Repeated often enough to need far more than the 150 points the content has at least.
  for (int i = 0; i < 40; ++i) longMessage += "The editor found no identity in the keychain for this requirement. ";
  AlertWindow::shared().show("No identity", longMessage, "Close", "Open Keychain", "Help", "u-2",
                             [&](auto r) { responses.push_back(r); });
  auto c = AlertWindow::shared().activeWindows().back();
  const double t = c->titleTextField->frame().height(), m = c->messageTextField->frame().height();
  EXPECT_GT(m, 100);
  // From the bottom: a margin of 13, the button's 28, a gap of 13, the message, a gap of 13, the
  // title and a margin of 13. That is 80 plus both text heights, so texts of 300 and 16 points
  // give 396.
  EXPECT_EQ(c->window()->contentSize().height, 28 + 13 + 13 + m + 13 + t + 13);
  // The second button touches the first with no gap, unlike the row built by
  // layoutButtonsFromRight.
  EXPECT_EQ(c->button2->frame().maxX(), c->button1->frame().minX());
  EXPECT_EQ(c->button3->frame().minX(), 20);  // where the window's design put it
  // The title's width gets 26 points of padding, then the minimum applies: a fitting width of 90
  // gives 116, one of 60 gives 86 and so becomes 100.
  EXPECT_EQ(c->button2->frame().width(), std::max(100.0, c->button2->fittingSize().width + 26));

  const std::pair<int, AlertWindow::AlertResponse> presses[] = {{2, AlertWindow::AlertResponse::secondButton},
                                                                {3, AlertWindow::AlertResponse::thirdButton}};
  for (auto [which, expected] : presses) {
    // The uuid is used for both rounds. The drain at the end of a round removes its alert, so the
    // next one does not share the uuid with an open window, and the newest alert is the last in
    // the list.
    AlertWindow::shared().show("Again", "Press.", "Close", "Open Keychain", "Help", "u-3", [&](auto r) { responses.push_back(r); });
    auto again = AlertWindow::shared().activeWindows().back();
    (which == 2 ? again->button2 : again->button3)->performClick();
    drainMainQueue();
    EXPECT_EQ(responses.back(), expected);
  }
  EXPECT_EQ(AlertWindow::shared().activeWindows().size(), 1u);  // the long one is still up
}

// A modal alert must not hold up the main queue: a close asked for by another thread has to go
// through while the modal session is still running.
TEST_F(AlertWindowTest, CloseFromAWorkerThreadClosesTheRightAlertWhileAModalAlertRuns) {
  for (const char* uuid : {"first", "second", "third"})
    AlertWindow::shared().show(uuid, "Message", {}, {}, {}, uuid, [this, uuid](auto r) {
      responses.push_back(r);
      closedUUIDs.push_back(uuid);
    });
  // The list is in the order of showing, so index 1 is "second". Holding on to the controller
  // keeps it alive after the list has let go of it, for the checks at the end.
  auto target = AlertWindow::shared().activeWindows()[1];
  std::thread worker;
  // Once the modal alert is up a worker closes one alert; the alert ends when that has gone
  // through on the main queue.
  platform::DispatchQueue::main()->async([&] { worker = std::thread([] { AlertWindow::shared().close("second"); }); });
  // The last field is the condition that ends the session. It waits for both the closed window and
  // the response, because either one alone could be seen before the other.
  host->scriptAlert("Busy", {platform::ModalResponse::alertFirstButtonReturn, false, {},
                             [&] { return !target->window()->isVisible() && !responses.empty(); }});
  TamberlynUI::showAlert("Busy", "Waiting.", "OK");
  worker.join();
  // An alert closed from code reports closed, which sets it apart from one that was answered by a
  // button.
  EXPECT_EQ(responses, std::vector<AlertWindow::AlertResponse>{AlertWindow::AlertResponse::closed});
  EXPECT_EQ(closedUUIDs, std::vector<std::string>{"second"});
  auto left = AlertWindow::shared().activeWindows();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]->uuid, "first");
  EXPECT_EQ(left[1]->uuid, "third");
  EXPECT_TRUE(left[0]->window()->isVisible());
  // The callback is cleared once it has been used, so it cannot be called again through a
  // controller that someone still holds.
  EXPECT_EQ(target->callback, nullptr);
}

}  // namespace
