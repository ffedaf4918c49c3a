/*
 * Tests sheets attached to a parent window and the file open panel, with the fixture's host
 * supplying clicks and scripted answers. Beginning a sheet returns at once, and its completion
 * runs when the sheet is ended, either directly by the test or by a scripted answer delivered on
 * the main queue. While a sheet is up, clicks on its parent are swallowed but other windows keep
 * working. The open panel instead returns its response from the call that runs it.
 */
#include <gtest/gtest.h>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/OpenPanel.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;

namespace {

using SheetTest = WindowHostTest;

// Held through a shared pointer so that the count keeps one address for as long as the button may
// write to it.
struct Counted {
  std::shared_ptr<Window> window;
  int clicks = 0;
};

// A titled window with one button across its bottom that counts its presses.
std::shared_ptr<Counted> windowWithButton(Rect frame, const std::string& title) {
  auto c = std::make_shared<Counted>();
  c->window = std::make_shared<Window>(frame, WindowStyleMask::titled);
  c->window->setTitle(title);
  // The handler takes a bare pointer to the count. Capturing the shared pointer would form a cycle
  // through window, button and handler that never frees itself.
  auto* clicks = &c->clicks;
  auto button = Button::buttonWithTitle("Go", [clicks](Control&) { ++*clicks; });
  button->setFrame({10, 10, 80, 30});
  c->window->contentView()->addSubview(button);
  c->window->makeKeyAndOrderFront();
  return c;
}

void drainMainQueue() {
  bool done = false;
  // The main queue runs its blocks in order, so once this one has run, those queued before it have
  // too. Capturing by reference works because the function does not return until then.
  DispatchQueue::main()->async([&] { done = true; });
  RunLoop::main().runUntil([&] { return done; });
}

TEST_F(SheetTest, SheetBlocksItsParentOnlyAndItsCompletionGetsTheResponse) {
  auto parent = windowWithButton({100, 100, 500, 400}, "Preferences");
  auto other = windowWithButton({700, 100, 200, 200}, "Other");
  auto sheet = windowWithButton({0, 0, 300, 120}, "Editor");
  // The helper shows every window it makes, so this one is taken off screen before being presented
  // as a sheet.
  sheet->window->orderOut();
  std::vector<long> responses;
  parent->window->beginSheet(*sheet->window, [&](long r) { responses.push_back(r); });

  // Attached at the top centre, in front and key, and moving with its parent.
  EXPECT_EQ(sheet->window->frame(), Rect(200, 380, 300, 120));
  EXPECT_TRUE(sheet->window->isKeyWindow());
  EXPECT_EQ(parent->window->attachedSheet(), sheet->window.get());
  EXPECT_EQ(sheet->window->sheetParent(), parent->window.get());
  parent->window->setFrameOrigin({150, 100});
  // The sheet is centred across the parent with their top edges level, y going up: x = 150 + (500
  // - 300) / 2 = 250 and y = 100 + 400 - 120 = 380.
  EXPECT_EQ(sheet->window->frame().origin, Point(250, 380));
  parent->window->setFrame({150, 100, 600, 300});  // wider and shorter: still at the top centre
  // Now x = 150 + (600 - 300) / 2 = 300 and y = 100 + 300 - 120 = 280.
  EXPECT_EQ(sheet->window->frame().origin, Point(300, 280));
  parent->window->setFrame({150, 100, 500, 400});

  // (50, 25) is the centre of the button, whose frame is {10, 10, 80, 30}, so a click that gets
  // through is sure to count.
  host->click(*parent->window, {50, 25});
  host->click(*other->window, {50, 25});
  host->click(*sheet->window, {50, 25});
  EXPECT_EQ(parent->clicks, 0);
  EXPECT_EQ(other->clicks, 1);
  EXPECT_EQ(sheet->clicks, 1);
  EXPECT_TRUE(responses.empty());  // no nested loop: beginSheet came back at once
  EXPECT_FALSE(Application::shared().isRunningModal());

  parent->window->endSheet(*sheet->window, ModalResponse::ok);
  // Ending a sheet twice must not call the completion again, so the cancel response is not
  // recorded.
  parent->window->endSheet(*sheet->window, ModalResponse::cancel);  // already ended
  EXPECT_EQ(responses, std::vector<long>{ModalResponse::ok});
  EXPECT_FALSE(sheet->window->isVisible());
  EXPECT_EQ(parent->window->attachedSheet(), nullptr);
  host->click(*parent->window, {50, 25});
  EXPECT_EQ(parent->clicks, 1);
  // Ended, the sheet no longer follows the parent.
  parent->window->setFrameOrigin({100, 100});
  EXPECT_EQ(sheet->window->frame().origin, Point(250, 380));
}

TEST_F(SheetTest, ScriptedSheetEndsFromTheMainQueueAndASecondSheetWaits) {
  auto parent = windowWithButton({100, 100, 500, 400}, "Preferences");
  auto sheet = std::make_shared<Window>(Rect(0, 0, 300, 120), WindowStyleMask::titled);
  sheet->setTitle("Add Route");
  auto second = std::make_shared<Window>(Rect(0, 0, 300, 120), WindowStyleMask::titled);
  // The script is matched to the sheet by its title, so it has to be in place before the sheet
  // begins.
  host->scriptModal("Add Route", {ModalResponse::ok, false, {}, {}});
  long response = 0;
  bool secondEnded = false;
  parent->window->beginSheet(*sheet, [&](long r) { response = r; });
  parent->window->beginSheet(*second, [&](long) { secondEnded = true; });
  // Still 0: the scripted answer waits on the main queue and does not run inside beginSheet.
  EXPECT_EQ(response, 0);
  // One request for two calls shows that the second sheet was not presented while the first was
  // up.
  ASSERT_EQ(host->modalRequests().size(), 1u);
  EXPECT_EQ(host->modalRequests()[0].kind, ModalRequest::Kind::sheet);
  EXPECT_EQ(host->modalRequests()[0].window, sheet.get());
  EXPECT_FALSE(second->isVisible());
  drainMainQueue();
  EXPECT_EQ(response, ModalResponse::ok);
  EXPECT_FALSE(secondEnded);
  EXPECT_TRUE(parent->window->isKeyWindow());
}

TEST_F(SheetTest, SheetThatGoesAwayWhileUpFreesItsParent) {
  auto parent = windowWithButton({100, 100, 500, 400}, "Preferences");
  auto sheet = std::make_shared<Window>(Rect(0, 0, 300, 120), WindowStyleMask::titled);
  parent->window->beginSheet(*sheet);
  // Drops the test's only reference while the sheet is attached. The parent must then forget it
  // and take clicks again, although nobody called endSheet.
  sheet.reset();
  EXPECT_EQ(parent->window->attachedSheet(), nullptr);
  host->click(*parent->window, {50, 25});
  EXPECT_EQ(parent->clicks, 1);
}

TEST_F(SheetTest, OpenPanelAnswersTheScriptedAbsoluteFilesOnePerSelectionMode) {
  struct Case {
    bool multiple;
    std::vector<std::filesystem::path> answered;
    long response;
    std::vector<std::filesystem::path> urls;
  };
  // Single selection keeps the first file. "/home/u/x/../b.ovpn" is reported in its shortened
  // form. Relative and empty paths are discarded, and when nothing is left the scripted ok turns
  // into a cancel.
  const Case cases[] = {
      {false, {"/home/u/a.ovpn", "/home/u/b.ovpn"}, ModalResponse::ok, {"/home/u/a.ovpn"}},
      {true, {"/home/u/a.ovpn", "/home/u/x/../b.ovpn"}, ModalResponse::ok, {"/home/u/a.ovpn", "/home/u/b.ovpn"}},
      {true, {"relative.ovpn", ""}, ModalResponse::cancel, {}},
      {true, {}, ModalResponse::cancel, {}},
  };
  for (const Case& c : cases) {
    // The script is looked up by the panel's message, so both strings must agree.
    host->scriptOpenPanel("Choose a configuration", {ModalResponse::ok, c.answered});
    auto panel = OpenPanel::openPanel();
    panel->setMessage("Choose a configuration");
    panel->setAllowsMultipleSelection(c.multiple);
    EXPECT_EQ(panel->runModal(), c.response);
    EXPECT_EQ(panel->urls(), c.urls);
  }
}

TEST_F(SheetTest, OpenPanelWithoutScriptCancelsAndTellsTheHostWhatMayBeChosen) {
  auto panel = OpenPanel::openPanel();
  panel->setCanChooseDirectories(true);
  panel->setDirectoryURL("/usr/lib");
  panel->setAllowedFileExtensions({"so"});
  EXPECT_EQ(panel->runModal(), ModalResponse::cancel);
  EXPECT_FALSE(panel->url());
  const ModalRequest& shown = host->modalRequests().back();
  EXPECT_EQ(shown.kind, ModalRequest::Kind::openPanel);
  // Files can still be chosen: allowing directories adds to the default and does not replace it.
  EXPECT_TRUE(shown.canChooseFiles);
  EXPECT_TRUE(shown.canChooseDirectories);
  EXPECT_FALSE(shown.allowsMultipleSelection);
  EXPECT_EQ(shown.directory, std::filesystem::path("/usr/lib"));
  EXPECT_EQ(shown.allowedFileExtensions, std::vector<std::string>{"so"});
  // A script that cancels keeps its files to itself.
  host->scriptOpenPanel("", {ModalResponse::cancel, {"/etc/hosts"}});
  EXPECT_EQ(panel->runModal(), ModalResponse::cancel);
  EXPECT_TRUE(panel->urls().empty());
}

}  // namespace
