/*
 * Drives the certificate chooser on a headless window host, with a connection that records the
 * calls made on it. PKCS11ID entries go in through setUp, which turns them into rows of the
 * pop-up's menu; OK sends the selected entry's original text back through sendNeedString, and
 * Cancel disconnects instead. The rows are also tested by themselves for layout, highlight and
 * drawing. The clock and the main queue are moved by hand, so a test of the click animation has to
 * advance the time and then drain the queue before it looks at the result.
 */
#include <gtest/gtest.h>

#include "tests/support/app/windows/PromptTestSupport.hpp"
#include "Tamberlyn/Shell/MenuRowViews.hpp"
#include "Tamberlyn/Windows/CertificateMenuItemView.hpp"
#include "Tamberlyn/OpenVPN/PKCS11ID.hpp"
#include "Tamberlyn/Windows/PKCS11WindowController.hpp"
#include "TokenTestSupport.hpp"
#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/PopUpButton.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TrackingArea.hpp"
#include "tests/support/GoldenImage.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;

namespace {

// Turns the main loop until runOnce returns false, so that work queued by an earlier turn has also
// run before the test checks anything.
void drainMainQueue() {
  while (platform::RunLoop::main().runOnce()) {
  }
}

class PKCS11ChooserTest : public PromptTest {
 protected:
  // Builds a chooser entry from a certificate made for the given subject. With the default subject
  // the row's title is "Alice (Example)", which the tests use to tell the default entry from one
  // given its own subject.
  std::shared_ptr<PKCS11ID> entry(const std::string& uri,
                                  std::vector<std::pair<std::string, std::string>> subject = {{"CN", "Alice"},
                                                                                              {"O", "Example"}}) {
    auto made = PKCS11ID::create(base64Certificate(subject), uri);
    EXPECT_TRUE(made);
    return made;
  }
  // The item must have a view, since it is dereferenced first. A view of another class makes the
  // reference cast throw std::bad_cast, which fails the test at once.
  static CertificateMenuItemView& row(const platform::MenuItem& item) {
    return dynamic_cast<CertificateMenuItemView&>(*item.view());
  }
  // Joins both lines of each row in menu order, so one comparison checks the order, the titles and
  // the subtitles together.
  static std::vector<std::string> rows(PKCS11WindowController& chooser) {
    std::vector<std::string> texts;
    for (const auto& item : chooser.detectedNamesMenu->menu()->items())
      texts.push_back(row(*item).titleLabel->stringValue() + " | " + row(*item).subtitleLabel->stringValue());
    return texts;
  }
};

TEST_F(PKCS11ChooserTest, ListsTheEntriesInOrderAndAnswersTheChosenIdentifierExactly) {
  auto conn = connection();
  auto chooser = std::make_shared<PKCS11WindowController>();
  // The spaces at both ends and the escapes belong to the identifier. The expected call further
  // down holds the same text, so trimming it or encoding it anew on the way back would fail the
  // test.
  const std::string first = "  pkcs11:model=SoftHSM%20v2;token=Card;manufacturer=SoftHSM%20project;id=%01 ";
  const std::string second = "pkcs11:token=Spare%20Card;manufacturer=Acme;id=%02";
  // This identifier is no pkcs11: URI, so nothing can be read from it for a subtitle and the row
  // says "Token". It can still be chosen and is sent back as it stands.
  const std::string third = "SoftHSM\\x20project/SoftHSM\\x20v2/4d872add358bc1d4/Card/0A1B";
  chooser->setUp(conn, {entry(first), entry(second, {{"CN", "Bob"}, {"emailAddress", "bob@example.org"}}),
                        entry(third, {{"O", "Example"}})});
  chooser->showWindow();
  EXPECT_EQ(chooser->window()->title(), "Tamberlyn - Office");
  EXPECT_EQ(chooser->window()->level(), platform::WindowLevel::floating);
  // The title is the common name with the organization or e-mail address in brackets, or the
  // organization alone where there is no common name. The third row shows the last case: O=Example
  // gives "Example".
  EXPECT_EQ(rows(*chooser), (std::vector<std::string>{"Alice (Example) | SoftHSM v2", "Bob (bob@example.org) | Spare Card",
                                                     "Example | Token"}));
  auto* popUp = chooser->detectedNamesMenu.get();
  // setUp leaves the first entry selected, so OK can answer without the user opening the menu.
  EXPECT_EQ(popUp->titleOfSelectedItem(), "Alice (Example)");
  EXPECT_TRUE(popUp->isEnabled());
  EXPECT_TRUE(chooser->buttonOK->isEnabled());

  chooser->buttonOK->performClick();
  EXPECT_EQ(conn->calls, std::vector<std::string>{"sendNeedString(\"" + first + "\", \"pkcs11-id-request\")"});
  EXPECT_FALSE(chooser->window()->isVisible());

  // Chosen from the pop-up's menu, as a user does.
  conn->calls.clear();
  // The first answer closed the window, so it is shown again; the list from setUp is still in
  // place and needs no second preparation.
  chooser->showWindow();
  // The choice is scripted before the press, because the press is what opens the menu and takes
  // the scripted answer.
  host->scriptMenuChoice("", "Example");
  popUp->mouseDown(platform::Event{});
  EXPECT_EQ(popUp->titleOfSelectedItem(), "Example");
  host->keyDown(platform::KeyCode::returnKey, "\r");
  EXPECT_EQ(conn->calls, std::vector<std::string>{"sendNeedString(\"" + third + "\", \"pkcs11-id-request\")"});
}

TEST_F(PKCS11ChooserTest, SubtitleNamesTheModelElseTheTokenElseTheManufacturer) {
  // The attributes are tried as model, token, manufacturer, and serial and object are passed over.
  // What counts is whether an attribute is present, not whether it has text: "pkcs11:model=" has
  // an empty model, so the subtitle is empty and does not fall back to "Token".
  const std::pair<const char*, const char*> cases[] = {
      {"pkcs11:model=M;token=T;manufacturer=F", "M"},
      {"pkcs11:token=T;manufacturer=F", "T"},
      {"pkcs11:manufacturer=F", "F"},
      {"pkcs11:serial=1;object=Auth", "Token"},
      {"not a URI", "Token"},
      {"pkcs11:model=", ""},
  };
  for (const auto& [uri, expected] : cases) EXPECT_EQ(PKCS11WindowController::subtitle(*entry(uri)), expected) << uri;
}

TEST_F(PKCS11ChooserTest, RowsTakeThePopUpWidthBetween320And640) {
  // Widths are clamped to 320 and 640. A pop-up 200 wide gives rows of 320, one of 500 gives 500,
  // and one of 900 gives 640; the two limits themselves pass unchanged.
  const std::pair<double, double> cases[] = {{200, 320}, {320, 320}, {500, 500}, {640, 640}, {900, 640}};
  auto conn = connection();
  for (const auto& [popUpWidth, rowWidth] : cases) {
    auto chooser = std::make_shared<PKCS11WindowController>();
    chooser->window();
    auto frame = chooser->detectedNamesMenu->frame();
    // The width has to be in place before setUp, which makes the rows and takes their width from
    // the pop-up as it is then.
    frame.size.width = popUpWidth;
    chooser->detectedNamesMenu->setFrame(frame);
    chooser->setUp(conn, {entry("pkcs11:token=a"), entry("pkcs11:token=b")});
    for (const auto& item : chooser->detectedNamesMenu->menu()->items()) {
      auto& view = row(*item);
      EXPECT_EQ(view.preferredWidth, rowWidth) << popUpWidth;
      EXPECT_EQ(view.frame(), platform::Rect(0, 0, rowWidth, 42)) << popUpWidth;
      EXPECT_EQ(view.intrinsicContentSize(), platform::Size(rowWidth, 42));
      // The title stops 8 points short of the row's right edge, so in a row of 320 it ends at 312.
      EXPECT_EQ(view.titleLabel->frame().maxX(), rowWidth - 8);
    }
  }
}

TEST_F(PKCS11ChooserTest, AnEmptyListDisablesThePopUpAndOKUntilAListComes) {
  auto conn = connection();
  auto chooser = std::make_shared<PKCS11WindowController>();
  // A filled list comes first, so the empty one has something to remove: setUp replaces the
  // earlier entries and does not add to them.
  chooser->setUp(conn, {entry("pkcs11:token=a")});
  chooser->setUp(conn, {});
  EXPECT_EQ(chooser->detectedNamesMenu->menu()->numberOfItems(), 0);
  EXPECT_FALSE(chooser->detectedNamesMenu->isEnabled());
  EXPECT_FALSE(chooser->buttonOK->isEnabled());
  EXPECT_TRUE(chooser->buttonCancel->isEnabled());
  // Return reaches no disabled OK.
  chooser->showWindow();
  host->keyDown(platform::KeyCode::returnKey, "\r");
  EXPECT_TRUE(conn->calls.empty());

  chooser->setUp(conn, {entry("pkcs11:token=b"), entry("pkcs11:token=c")});
  // Two items and not three: the entry from the first setUp has not come back.
  EXPECT_EQ(chooser->detectedNamesMenu->menu()->numberOfItems(), 2);
  EXPECT_TRUE(chooser->detectedNamesMenu->isEnabled());
  EXPECT_TRUE(chooser->buttonOK->isEnabled());
  chooser->buttonOK->performClick();
  EXPECT_EQ(conn->calls, std::vector<std::string>{R"(sendNeedString("pkcs11:token=b", "pkcs11-id-request"))"});
}

TEST_F(PKCS11ChooserTest, CancelDisconnectsWithoutAnAnswerAndAGoneConnectionOnlyCloses) {
  // A connection without a name reads "Unnamed Connection" in the window's title.
  auto conn = connection(std::nullopt);
  auto chooser = std::make_shared<PKCS11WindowController>();
  chooser->setUp(conn, {entry("pkcs11:token=a")});
  chooser->showWindow();
  EXPECT_EQ(chooser->window()->title(), "Tamberlyn - Unnamed Connection");
  host->keyDown(platform::KeyCode::escape, "\033");
  // Escape acts as Cancel. The recorded list holds the disconnect alone, so no identifier was sent
  // along with it.
  EXPECT_EQ(conn->calls, std::vector<std::string>{R"(disconnect(true, "PKCS#11 Cancel"))"});
  EXPECT_FALSE(chooser->window()->isVisible());

  // OK with nothing selected still answers, with the empty text.
  conn->calls.clear();
  chooser->detectedNamesMenu->selectItem(nullptr);
  chooser->okButtonClicked();
  EXPECT_EQ(conn->calls, std::vector<std::string>{R"(sendNeedString("", "pkcs11-id-request"))"});

  // The test lets go of the connection while the chooser is still prepared for it. Both buttons
  // must then close the window with nobody to call, so the chooser may not rely on the connection
  // being there.
  conn.reset();
  for (bool ok : {true, false}) {
    chooser->showWindow();
    (ok ? chooser->buttonOK : chooser->buttonCancel)->performClick();
    EXPECT_FALSE(chooser->window()->isVisible());
  }
}

TEST_F(PKCS11ChooserTest, RowLaysOutIconAndTwoLinesAndReadsUnknownWithoutATitle) {
  auto view = CertificateMenuItemView::create(400, std::nullopt, "SoftHSM v2");
  EXPECT_EQ(view->titleLabel->stringValue(), "Unknown certificate");
  EXPECT_EQ(view->subtitleLabel->stringValue(), "SoftHSM v2");
  EXPECT_EQ(view->iconImageView->frame(), platform::Rect(12, 8, 26, 26));
  EXPECT_TRUE(view->iconImageView->image());
  const auto title = view->titleLabel->frame(), subtitle = view->subtitleLabel->frame();
  // The text starts 8 points after the icon: 12 + 26 + 8 = 46.
  EXPECT_EQ(title.minX(), 46);
  EXPECT_EQ(subtitle.minX(), 46);
  // y grows upwards here: the title ends 5 points below the top of the 42 point row, the subtitle
  // starts 5 points above the bottom, and 1 point lies between them.
  EXPECT_EQ(title.maxY(), 42 - 5);
  EXPECT_EQ(subtitle.minY(), 5);
  EXPECT_EQ(title.minY(), subtitle.maxY() + 1);
  EXPECT_EQ(view->titleLabel->font().pointSize(), platform::Font::menuFont(0).pointSize());
  EXPECT_EQ(view->subtitleLabel->font().pointSize(), platform::Font::smallSystemFontSize());
  EXPECT_TRUE(view->acceptsFirstResponder());
  ASSERT_FALSE(view->subviews().empty());
  // The highlight has to be the first subview so that it is drawn behind the icon and the two
  // labels.
  EXPECT_EQ(view->subviews().front(), view->highlightView);
  EXPECT_TRUE(view->highlightView->isHidden());
  ASSERT_TRUE(view->highlightView->layer().mask);
  // The highlight is inset by 5 points on the left and right, 400 - 2 * 5 = 390, and takes the
  // row's full height.
  EXPECT_EQ(view->highlightView->layer().mask->frame, platform::Rect(5, 0, 390, 42));
  EXPECT_EQ(view->highlightView->layer().mask->autoresizingMask, 18u);
  ASSERT_EQ(view->trackingAreas().size(), 1u);
  EXPECT_EQ(view->trackingAreas().front()->options(), 641u);
  EXPECT_EQ(view->trackingAreas().front()->rect(), view->bounds());
  // A new frame gets a new area, not a second one.
  view->setFrame({0, 0, 500, 42});
  ASSERT_EQ(view->trackingAreas().size(), 1u);
  EXPECT_EQ(view->trackingAreas().front()->rect().width(), 500);
}

TEST_F(PKCS11ChooserTest, RowHighlightsUnderThePointerAndAClickBlinksThenSelectsTheEntry) {
  auto conn = connection();
  auto chooser = std::make_shared<PKCS11WindowController>();
  chooser->setUp(conn, {entry("pkcs11:token=a"), entry("pkcs11:token=b", {{"CN", "Bob"}})});
  auto items = chooser->detectedNamesMenu->menu()->items();
  // The second row is used because the first entry is selected from the start; a click on it would
  // change nothing that could be seen.
  auto& second = row(*items[1]);
  // Tells for the title and the subtitle, in that order, whether the label has the colour of a
  // selected menu item.
  auto colours = [&] {
    return std::make_pair(second.titleLabel->textColor() == platform::Color::selectedMenuItemTextColor(),
                          second.subtitleLabel->textColor() == platform::Color::selectedMenuItemTextColor());
  };
  second.mouseEntered({});
  EXPECT_TRUE(second.isHighlighted);
  EXPECT_FALSE(second.highlightView->isHidden());
  EXPECT_EQ(colours(), std::make_pair(true, true));
  second.mouseExited({});
  EXPECT_FALSE(second.isHighlighted);
  EXPECT_TRUE(second.highlightView->isHidden());
  EXPECT_EQ(second.titleLabel->textColor(), platform::Color::labelColor());
  EXPECT_EQ(second.subtitleLabel->textColor(), platform::Color::secondaryLabelColor());

  // Pressed inside, released outside: the highlight goes and nothing is chosen.
  platform::Event outside;
  // A y of 100 lies beyond a row 42 high, so this release is outside however wide the row is.
  outside.locationInWindow = {600, 100};
  second.mouseDown({});
  EXPECT_TRUE(second.isHighlighted);
  second.mouseUp(outside);
  EXPECT_FALSE(second.isHighlighted);
  // Without a timer nothing is left that could choose the entry later, and the drained queue below
  // confirms it.
  EXPECT_FALSE(second.selectionAnimateTimer);
  drainMainQueue();
  EXPECT_EQ(chooser->detectedNamesMenu->titleOfSelectedItem(), "Alice (Example)");

  // Released inside: off at once, on after 80 ms, then the entry is chosen 160 ms after.
  platform::Event inside;
  inside.locationInWindow = {20, 20};
  second.mouseDown({});
  second.mouseUp(inside);
  // Advancing by 0 runs what is due now without moving the clock. At each step the clock goes
  // first and the queue second, so that main queue work started by a timer is done before the
  // check.
  advance(0);
  drainMainQueue();
  EXPECT_FALSE(second.isHighlighted);
  advance(0.08);
  drainMainQueue();
  EXPECT_TRUE(second.isHighlighted);
  // The row is lit again, but the selection has not moved yet: it changes at the end of the blink,
  // not at the release.
  EXPECT_EQ(chooser->detectedNamesMenu->titleOfSelectedItem(), "Alice (Example)");
  advance(0.08);
  drainMainQueue();
  EXPECT_FALSE(second.isHighlighted);
  // The finished animation lets its timer go, so the row is ready for another click.
  EXPECT_FALSE(second.selectionAnimateTimer);
  EXPECT_EQ(chooser->detectedNamesMenu->titleOfSelectedItem(), "Bob");
  // The click only selects. The answer still goes out through OK, with the identifier of the
  // clicked entry.
  chooser->okButtonClicked();
  EXPECT_EQ(conn->calls, std::vector<std::string>{R"(sendNeedString("pkcs11:token=b", "pkcs11-id-request"))"});
}

TEST_F(PKCS11ChooserTest, RowDrawing) {
  for (bool highlighted : {false, true}) {
    auto view = CertificateMenuItemView::create(320, "Alice (Example)", "SoftHSM v2");
    // The highlight is set through the pointer event, so the picture shows what a user would see.
    // The scale of 2 is given both to the rendering and to the comparison, and the two must agree.
    if (highlighted) view->mouseEntered({});
    platform::testing::expectMatchesGolden(*platform::HeadlessHost::renderView(*view, 2),
                                           highlighted ? "certificate-row-highlighted" : "certificate-row", 2);
  }
}

}  // namespace
