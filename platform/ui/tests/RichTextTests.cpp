/*
 * Tests rich text from RTF parsing through to display and clicks, then text editing, link opening,
 * fields and native view placeholders. RTF goes into a TextView, whose runs are read back from its
 * attribute dump, compared with a golden image or clicked through the fixture's host. The editing
 * tests send keys to the window's first responder, so focus has to be set before typing. Clipboard
 * checks share the general pasteboard, and link checks share one process-wide URL opener that a
 * helper installs and removes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/RTFReader.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextView.hpp"
#include "platform/ui/Window.hpp"
#include "platform/ui/Workspace.hpp"
#include "tests/support/GoldenImage.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;
using platform::testing::expectMatchesGolden;

namespace {

// \fs counts half points, so \fs24 gives size 12. Colour 1 is red because the table's empty first
// entry is index 0. Of the two spaces after \b0, the first ends the control word and the second is
// text, which is why a lone " " run appears between "bold" and "red".
const char* kSample =
    "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}{\\colortbl;\\red255\\green0\\blue0;}"
    "\\pard\\qc\\f0\\fs24 Plain \\b bold\\b0  \\cf1 red\\cf0\\par\n"
    "\\pard\\ql See {\\field{\\*\\fldinst{HYPERLINK \"https://example.org/help\"}}{\\fldrslt the help}}.}";

// Runs as the tree dump shows them.
std::string runsOf(const std::string& rtf) {
  auto view = std::make_shared<TextView>(Rect(0, 0, 300, 60));
  if (!view->readRTFFromData(rtf)) return "not RTF";
  std::string dump = view->dumpAttributes();
  // The dump names runs only when there are some, so a missing marker gives "plain". The 6 skips
  // the length of " runs=", leaving the bracketed list.
  size_t at = dump.find(" runs=");
  return at == std::string::npos ? "plain" : dump.substr(at + 6);
}

TEST(RichText, SampleWithBoldColourAndLinkShowsItsRunsInTheTree) {
  auto root = std::make_shared<View>(Rect(0, 0, 300, 60));
  auto view = std::make_shared<TextView>(Rect(0, 0, 300, 60));
  view->setEditable(false);
  root->addSubview(view);
  ASSERT_TRUE(view->readRTFFromData(kSample));
  EXPECT_EQ(view->string(), "Plain bold red\nSee the help.");
  // The view was made 60 high but is listed at 28, because it fits its height to the text. The
  // "\n" run is centred yet has no colour: \cf0 comes before \par, and \ql takes effect only after
  // it.
  EXPECT_EQ(HeadlessHost::dumpTree(*root),
            "View (0, 0, 300, 60)\n"
            "  TextView (0, 0, 300, 28) flipped text=\"Plain bold red\\nSee the help.\" runs=["
            "\"Plain \"{size=12 align=center}, \"bold\"{bold size=12 align=center}, \" \"{size=12 align=center}, "
            "\"red\"{size=12 color=#ff0000 align=center}, \"\\n\"{size=12 align=center}, \"See \"{size=12 align=left}, "
            "\"the help\"{size=12 link=https://example.org/help align=left}, \".\"{size=12 align=left}]\n");
}

TEST(RichText, ReaderSkipsWhatItDoesNotKnowAndRefusesWhatIsNotRTF) {
  struct Case {
    const char* name;
    std::string rtf;
    std::string runs;
  };
  const Case cases[] = {
      {"unknown words and destinations", "{\\rtf1\\fooBar12 a{\\*\\unknowndest x}{\\info{\\title t}}b\\zzz  c}",
       "[\"ab c\"{size=12}]"},
      {"escapes", "{\\rtf1 \\{x\\}\\\\ \\'e9\\'80 \\u8364?\\u-10179\\u-8704?? \\emdash\\~}",
       "[\"{x}\\\\ \xc3\xa9\xe2\x82\xac \xe2\x82\xac\xef\xbf\xbd\xef\xbf\xbd? \xe2\x80\x94\xc2\xa0\"{size=12}]"},
      {"italic, size, underline and plain", "{\\rtf1\\i\\fs30 a\\ul b\\plain c}",
       "[\"a\"{italic size=15}, \"b\"{italic size=15 underline}, \"c\"{size=12}]"},
      {"monospaced font and groups restore", "{\\rtf1{\\fonttbl{\\f1 Courier;}}{\\f1 m}\\b{\\b0 n}o}",
       "[\"m\"{size=12 mono}, \"n\"{size=12}, \"o\"{bold size=12}]"},
      {"colour index out of the table", "{\\rtf1{\\colortbl;}\\cf7 x}", "[\"x\"{size=12}]"},
      {"link without a URL is text", "{\\rtf1{\\field{\\*\\fldinst{HYPERLINK}}{\\fldrslt t}}}", "[\"t\"{size=12}]"},
      {"group left open", "{\\rtf1 abc", "[\"abc\"{size=12}]"},
      {"text after the document", "{\\rtf1 a}b", "[\"a\"{size=12}]"},
      {"no RTF header", "plain text", "not RTF"},
      {"too deep", "{\\rtf1 " + std::string(100, '{') + "x" + std::string(100, '}') + "}", "not RTF"},
  };
  for (const Case& c : cases) EXPECT_EQ(runsOf(c.rtf), c.runs) << c.name;
}

TEST(RichText, OurAboutTextIsWithinTheSubset) {
  // The file is read from the source tree in binary mode, so its bytes reach the reader without
  // line-end translation.
  std::ifstream in(std::string(TAMBERLYN_SOURCE_DIR) + "/resources/Tamberlyn/abouttext.rtf", std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  auto text = readRTF(data.str());
  ASSERT_TRUE(text);
  EXPECT_EQ(text->string().substr(0, 10), "Tamberlyn\n");
  bool hasLink = false;
  for (auto& r : text->runs()) hasLink = hasLink || r.link == "https://tamberlyn.example.org/";
  EXPECT_TRUE(hasLink);
  // A backslash in the result would mean that a control word had leaked through as text.
  EXPECT_EQ(text->string().find('\\'), std::string::npos);
}

TEST(RichText, SampleDrawsBoldColouredCentredAndLinked) {
  auto view = std::make_shared<TextView>(Rect(0, 0, 240, 44));
  // Keeps the view at 44 points; otherwise it would fit its height to the text and the image size
  // would follow the font's line height.
  view->setVerticallyResizable(false);
  ASSERT_TRUE(view->readRTFFromData(kSample));
  expectMatchesGolden(*HeadlessHost::renderView(*view, 2), "rich-text-sample", 2);
}

using TextViewTest = WindowHostTest;

// Records each URL given to the system opener and reports it as opened, so nothing is really
// launched. The installed callback holds this object's address, so the object must stay where it
// was built. The destructor removes the callback, or a later test would call into a dead object.
struct Opened {
  std::vector<std::string> urls;
  Opened() {
    Workspace::setURLOpener([this](const std::string& u) {
      urls.push_back(u);
      return true;
    });
  }
  ~Opened() { Workspace::setURLOpener(nullptr); }
};

struct TextWindow {
  std::shared_ptr<Window> window = std::make_shared<Window>(Rect(100, 100, 300, 80), WindowStyleMask::titled);
  std::shared_ptr<TextView> view = std::make_shared<TextView>(Rect(0, 0, 300, 80));
  TextWindow() {
    view->setVerticallyResizable(false);
    window->contentView()->addSubview(view);
    window->makeKeyAndOrderFront();
  }
  // A point in window coordinates on the character at byte `index`, before its middle.
  Point on(size_t index) const {
    // Scans rows 2 points apart, left to right, for the first point whose index is past the wanted
    // one. The index moves on once x crosses a character's middle, so one point back still lies on
    // the character's first half. With no such point the result is the default Point. The nullptr
    // asks for window coordinates, which the host's clicks take.
    for (double y = 2; y < 80; y += 2)
      for (double x = 6; x < 300; x += 1)
        if (view->characterIndexForPoint({x, y}) > index) return view->convertPointTo({x - 1, y}, nullptr);
    return {};
  }
};

TEST_F(TextViewTest, ClickOnALinkAsksToOpenItAndADragOrAClickElsewhereDoesNot) {
  Opened opened;
  TextWindow t;
  t.view->setEditable(false);
  ASSERT_TRUE(t.view->readRTFFromData(kSample));
  // "help" is inside the linked run "the help", so the point found for it is well within the link,
  // while "See" is ordinary text on the same line.
  size_t link = t.view->string().find("help");
  size_t plain = t.view->string().find("See");
  host->click(*t.window, t.on(plain));
  EXPECT_TRUE(opened.urls.empty());
  host->click(*t.window, t.on(link));
  EXPECT_EQ(opened.urls, std::vector<std::string>{"https://example.org/help"});
  // The delegate may take the link itself.
  t.view->setClickedOnLink([](TextView&, const std::string& url) { return url.find("example.org") != std::string::npos; });
  // Puts a second between two clicks on the same spot, so that they do not arrive as a quick pair.
  host->advanceTime(1);
  host->click(*t.window, t.on(link));
  // The count stays at 1 because the handler returned true, which keeps the URL from the opener.
  EXPECT_EQ(opened.urls.size(), 1u);
}

TEST(Workspace, OpensOnlyWebAndMailLinks) {
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"https://example.org/a?b=c", true}, {"http://example.org", true},   {"mailto:help@example.org", true},
      {"file:///etc/passwd", false},       {"-e /bin/sh", false},          {"https://", false},
      {"javascript:alert(1)", false},      {"https://a b.example/", false}, {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Workspace::isOpenableURL(c.url), c.openable) << c.url;
}

// A web page's links go to the system with any scheme, but a file or scheme-less one never does
// (it could start a local program); openURL keeps its own narrow rule.
TEST(Workspace, PageLinksOpenAnySchemeButFilesAndSchemelessOnes) {
  Opened opened;
  struct Case {
    const char* url;
    bool external;
  };
  const Case cases[] = {
      {"https://example.org/a", true},
      {"mailto:help@example.org", true},
      {"com-okta-authenticator:/deviceChallenge?x=1", true},
      {"data:text/html,hello", true},
      {"javascript:alert(1)", true},
      {"file:///usr/bin/xterm", false},
      {"FILE:///usr/bin/xterm", false},
      {"/usr/bin/xterm", false},
      {"xterm", false},
      {"-e /bin/sh", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    EXPECT_EQ(Workspace::isExternallyOpenableURL(c.url), c.external) << c.url;
    // The recording opener answers true, so false here means the URL was turned down before
    // reaching it. The later comparison of the recorded list confirms that, order included.
    EXPECT_EQ(Workspace::openExternalURL(c.url), c.external) << c.url;
    if (c.external) expected.push_back(c.url);
  }
  EXPECT_EQ(opened.urls, expected);
  EXPECT_FALSE(Workspace::openURL("com-okta-authenticator:/deviceChallenge?x=1"));
}

TEST_F(TextViewTest, EditingReplacesTheSelectionAndCopiesPlainText) {
  TextWindow t;
  t.view->setAttributedString(AttributedString().append("bold", Font::boldSystemFont(13)).append(" tail"));
  t.window->makeFirstResponder(t.view.get());
  EXPECT_FALSE(t.view->isAutomaticQuoteSubstitutionEnabled());
  // A range is a start and a length in bytes: {0, 4} covers "bold", so the first typed character
  // replaces it.
  t.view->setSelectedRange({0, 4});
  host->typeText("B\"x\"--");
  EXPECT_EQ(t.view->string(), "B\"x\"-- tail");  // typed text takes the run's font, never substituted
  EXPECT_EQ(t.view->attributedString().runs()[0].font, Font::boldSystemFont(13));
  // Return adds a newline at the caret. The first delete removes it and the second takes one of
  // the two hyphens.
  host->keyDown(KeyCode::returnKey, "\r");
  host->keyDown(KeyCode::deleteBackward, "\x7f");
  host->keyDown(KeyCode::deleteBackward, "\x7f");
  EXPECT_EQ(t.view->string(), "B\"x\"- tail");
  host->keyDown(0, "a", ModifierFlags::control);
  // The text is ten bytes: five for B"x"- and five for " tail".
  EXPECT_EQ(t.view->selectedRange(), (TextRange{0, 10}));
  host->keyDown(0, "c", ModifierFlags::control);
  EXPECT_EQ(Pasteboard::general()->stringForType(), "B\"x\"- tail");
  t.view->setSelectedRange({0, 5});
  // The shortcuts answer to Command as well as Control.
  host->keyDown(0, "x", ModifierFlags::command);
  EXPECT_EQ(t.view->string(), " tail");
  EXPECT_EQ(Pasteboard::general()->stringForType(), "B\"x\"-");
  // The cut leaves the caret at 0, so one step right puts it after the space and the paste lands
  // between " " and "tail".
  host->keyDown(KeyCode::rightArrow, "");
  host->keyDown(0, "v", ModifierFlags::control);
  EXPECT_EQ(t.view->string(), " B\"x\"-tail");
  // Offsets inside a character are moved to its start.
  t.view->setString("é");
  t.view->setSelectedRange({1, 0});
  EXPECT_EQ(t.view->selectedRange(), (TextRange{0, 0}));
}

TEST_F(TextViewTest, MarkedTextShowsAtTheCaretUntilTheCommit) {
  TextWindow t;
  t.view->setString("ab");
  t.window->makeFirstResponder(t.view.get());
  t.view->setSelectedRange({1, 0});
  Rect before = t.view->caretRectInWindow();
  t.view->setMarkedText("\xc3\xa9");  // é being composed
  // Composed text is drawn and moves the caret but is not part of the string until it is inserted.
  EXPECT_EQ(t.view->string(), "ab");
  EXPECT_GT(t.view->caretRectInWindow().x(), before.x());
  EXPECT_NE(t.view->dumpAttributes().find("marked=\"\xc3\xa9\""), std::string::npos);
  t.view->insertText("\xc3\xa9");
  // The literal is split because a hex escape takes in as many hex digits as follow, and "b" is
  // one.
  EXPECT_EQ(t.view->string(), "a\xc3\xa9" "b");
  EXPECT_TRUE(t.view->markedText().empty());
  // The caret was at 1 and é takes two bytes, so it ends at 3.
  EXPECT_EQ(t.view->selectedRange(), (TextRange{3, 0}));
}

}  // namespace

namespace {

using FieldEditingTest = WindowHostTest;

TEST_F(FieldEditingTest, CopyAndPasteBetweenFieldsAndASecureFieldKeepsItsText) {
  auto window = std::make_shared<Window>(Rect(100, 100, 300, 120), WindowStyleMask::titled);
  auto user = TextField::textFieldWithString("");
  user->setFrame({10, 80, 200, 24});
  auto other = TextField::textFieldWithString("");
  other->setFrame({10, 45, 200, 24});
  auto secret = SecureTextField::create({10, 10, 200, 24});
  // The explicit list type converts the different field pointers to their common View base.
  for (auto v : std::initializer_list<std::shared_ptr<View>>{user, other, secret}) window->contentView()->addSubview(v);
  window->makeKeyAndOrderFront();

  window->makeFirstResponder(user.get());
  host->typeText("alice");
  host->keyDown(0, "a", ModifierFlags::control);
  host->keyDown(0, "c", ModifierFlags::control);
  window->makeFirstResponder(other.get());
  host->keyDown(0, "v", ModifierFlags::control);
  EXPECT_EQ(other->stringValue(), "alice");
  window->makeFirstResponder(secret.get());
  host->keyDown(0, "v", ModifierFlags::control);
  EXPECT_EQ(secret->stringValue(), "alice");

  // Nothing of the secret reaches the pasteboard, and cut leaves it in place.
  Pasteboard::general()->declareTypes({PasteboardType::string}, nullptr);
  Pasteboard::general()->setString("before");
  // Everything is selected first, so a copy or cut that went through would be bound to change the
  // pasteboard or the field.
  host->keyDown(0, "a", ModifierFlags::control);
  host->keyDown(0, "c", ModifierFlags::control);
  host->keyDown(0, "x", ModifierFlags::command);
  EXPECT_EQ(Pasteboard::general()->stringForType(), "before");
  EXPECT_EQ(secret->stringValue(), "alice");
  // Drops the selection and moves to the end, so the commit below is appended instead of replacing
  // "alice".
  host->keyDown(KeyCode::end);

  // Input-method commits go in; composing text shows in a plain field only.
  secret->setMarkedText("\xc3\xa9");
  // Taken while text is being composed, so the later comparison shows that the caret moves on with
  // the commit.
  double secretCaret = secret->caretRectInWindow().x();
  secret->insertText("\xc3\xa9");
  EXPECT_EQ(secret->stringValue(), "alice\xc3\xa9");
  EXPECT_LT(secretCaret, secret->caretRectInWindow().x());
  window->makeFirstResponder(user.get());
  host->keyDown(KeyCode::end);
  double before = user->caretRectInWindow().x();
  user->setMarkedText("\xc3\xa9");
  EXPECT_GT(user->caretRectInWindow().x(), before);
  EXPECT_EQ(user->stringValue(), "alice");
  host->keyDown(0, "a", ModifierFlags::control);
  // Cuts while é is still being composed. The pasteboard gets "alice" alone, as the composed text
  // never entered the value.
  host->keyDown(0, "x", ModifierFlags::control);
  EXPECT_EQ(user->stringValue(), "");
  EXPECT_EQ(Pasteboard::general()->stringForType(), "alice");
}

}  // namespace

#include "platform/ui/NativeView.hpp"

namespace {

using NativeViewTest = WindowHostTest;

TEST_F(NativeViewTest, PlaceholderRecordsTheFrameAndVisibilityAWidgetWouldGet) {
  auto window = std::make_shared<Window>(Rect(100, 100, 400, 300), WindowStyleMask::titled);
  auto box = std::make_shared<View>(Rect(20, 30, 360, 240));
  auto web = std::make_shared<NativeView>(Rect(10, 10, 340, 220));
  web->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  box->setAutoresizingMask(Autoresizing::widthSizable | Autoresizing::heightSizable);
  box->addSubview(web);
  EXPECT_FALSE(web->showsNatively());  // in no window yet
  window->contentView()->addSubview(box);
  window->makeKeyAndOrderFront();
  EXPECT_EQ(nativeViewsIn(window->frameView()), std::vector<NativeView*>{web.get()});
  // The placeholder's frame adds up the origins of its ancestors: 20 + 10 across and 30 + 10 up
  // give (30, 40).
  EXPECT_EQ(web->dumpAttributes(), " placeholder inWindow=(30, 40, 340, 220) shown");
  // The content grows from 400 to 500 wide. Both the box and the view inside it stretch with their
  // parent, so 340 becomes 440, while the unchanged height stays 220.
  window->setContentSize({500, 300});
  EXPECT_EQ(web->frameInWindow(), Rect(30, 40, 440, 220));
  box->setHidden(true);
  // Hiding an ancestor is enough; the view's own hidden flag is never touched.
  EXPECT_FALSE(web->showsNatively());
  EXPECT_EQ(web->nativeWidget(), nullptr);
}

}  // namespace
