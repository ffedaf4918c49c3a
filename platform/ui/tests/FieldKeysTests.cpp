// Editing in fields from the keyboard and the mouse, and the keys a window takes: a table of
// key sequences and the text, selection and pasteboard they leave, the key view loop that Tab
// walks, Space on a focused button and the keys that close windows and answer sheets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Button.hpp"
#include "platform/ui/Pasteboard.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/WindowHostFixture.hpp"

using namespace platform;

namespace {

constexpr std::uint32_t kCtrl = ModifierFlags::control;
constexpr std::uint32_t kShift = ModifierFlags::shift;

// One step of a key sequence. A code of 0 without control stands for typed text, and press()
// relies on that to choose how to send it.
struct Key {
  std::uint16_t code = 0;
  std::string characters;
  std::uint32_t modifiers = 0;
};
Key left(std::uint32_t m = 0) { return {KeyCode::leftArrow, "", m}; }
Key right(std::uint32_t m = 0) { return {KeyCode::rightArrow, "", m}; }
Key home(std::uint32_t m = 0) { return {KeyCode::home, "", m}; }
Key end(std::uint32_t m = 0) { return {KeyCode::end, "", m}; }
Key backspace(std::uint32_t m = 0) { return {KeyCode::deleteBackward, "\x7f", m}; }
Key forwardDelete(std::uint32_t m = 0) { return {KeyCode::forwardDelete, "", m}; }
// Sends the letter with code 0, so the shortcut has to be recognised by its character. Control is
// always added, and m brings in further modifiers such as shift for redo.
Key ctrl(char c, std::uint32_t m = 0) { return {0, std::string(1, c), kCtrl | m}; }
Key typed(const std::string& s) { return {0, s, 0}; }

// The rows below fill this in by position. The pasteboard comes last and has a default, so a row
// names it only when a key is meant to change it.
struct EditCase {
  const char* name;
  bool secure;
  std::string text;  // set before the keys, with the caret at its end
  std::vector<Key> keys;
  std::string expected;
  // Location and length; a length of 0 is a bare caret.
  TextRange selection;
  std::optional<std::string> pasteboard = std::nullopt;  // "before" unless a key changed it
};

// Words break at dots and spaces, with moves left stopping at a word's start and moves right at
// its end: in "vpn.example.com" left goes 15, 12, 4 and right goes 0, 3, 11. Moving the caret ends
// a run of typing, so undo after "a", left, "b" takes back only the "b". The secure rows expect no
// word stops, copy, cut or undo. The literal with the two-byte character is split because a "b"
// straight after \xa9 would be read as another hex digit.
const std::vector<EditCase> editCases = {
    {"arrows place the caret for typing", false, "abc", {left(), left(), typed("X")}, "aXbc", {2, 0}},
    {"home and end", false, "abc", {home(), typed("<"), end(), typed(">")}, "<abc>", {5, 0}},
    {"right stops at the end", false, "ab", {right(), right(), typed("!")}, "ab!", {3, 0}},
    {"shift with arrows selects, typing replaces it", false, "abc", {left(kShift), left(kShift), typed("Z")}, "aZ", {2, 0}},
    {"shift with home selects back to the start", false, "vpn one", {left(), home(kShift)}, "vpn one", {0, 6}},
    {"left collapses a selection to its start", false, "abcd", {left(kShift), left(kShift), left(), typed("_")}, "ab_cd", {3, 0}},
    {"right collapses a selection to its end", false, "abcd", {home(), right(kShift), right(kShift), right(), typed("_")},
     "ab_cd", {3, 0}},
    {"control with left goes word by word", false, "vpn.example.com", {left(kCtrl), left(kCtrl), typed("|")},
     "vpn.|example.com", {5, 0}},
    {"control with right goes to a word's end", false, "vpn.example.com", {home(), right(kCtrl), right(kCtrl), typed("|")},
     "vpn.example|.com", {12, 0}},
    {"control and shift select a word", false, "alice smith", {left(kCtrl | kShift)}, "alice smith", {6, 5}},
    {"control with A selects all and typing replaces", false, "old", {ctrl('a'), typed("new")}, "new", {3, 0}},
    {"backspace deletes the selection only", false, "abcdef", {left(), left(kShift), left(kShift), backspace()}, "abcf", {3, 0}},
    {"delete removes the character after the caret", false, "abc", {home(), forwardDelete()}, "bc", {0, 0}},
    {"control with backspace deletes a word", false, "alice smith", {backspace(kCtrl)}, "alice ", {6, 0}},
    {"control with delete deletes the next word", false, "alice smith", {home(), forwardDelete(kCtrl)}, " smith", {0, 0}},
    {"moves keep to whole characters", false, "a\xc3\xa9" "b", {left(), left(), backspace()}, "\xc3\xa9" "b", {0, 0}},
    {"backspace at the start does nothing", false, "ab", {home(), backspace()}, "ab", {0, 0}},
    {"copy takes the selection only", false, "alice smith", {left(kCtrl | kShift), ctrl('c')}, "alice smith", {6, 5}, "smith"},
    {"copy without a selection leaves the pasteboard", false, "alice", {ctrl('c')}, "alice", {5, 0}},
    {"cut takes the selection out", false, "alice smith", {left(kCtrl | kShift), ctrl('x')}, "alice ", {6, 0}, "smith"},
    {"paste goes in at the caret", false, "ac", {left(), ctrl('v')}, "abeforec", {7, 0}},
    {"paste replaces the selection", false, "abc", {left(kShift), ctrl('v')}, "abbefore", {8, 0}},
    {"undo takes back a run of typing at once", false, "", {typed("a"), typed("b"), typed("c"), ctrl('z')}, "", {0, 0}},
    {"undo goes back one edit at a time", false, "x", {typed("a"), left(), typed("b"), ctrl('z')}, "xa", {1, 0}},
    {"undo brings back what was cut", false, "alice", {ctrl('a'), ctrl('x'), ctrl('z')}, "alice", {0, 5}, "alice"},
    {"redo makes the edit again", false, "", {typed("ab"), ctrl('z'), ctrl('z', kShift)}, "ab", {2, 0}},
    {"undo of a paste", false, "ab", {ctrl('v'), ctrl('z')}, "ab", {2, 0}},
    {"a secure field moves to the ends by word", true, "hunter2", {left(kCtrl), typed("X")}, "Xhunter2", {1, 0}},
    {"a secure field selects by character", true, "hunter2", {left(kShift), left(kShift), typed("Z")}, "hunteZ", {6, 0}},
    {"a secure field lets nothing out by copy", true, "hunter2", {ctrl('a'), ctrl('c')}, "hunter2", {0, 7}},
    {"a secure field keeps its text on cut", true, "hunter2", {ctrl('a'), ctrl('x')}, "hunter2", {0, 7}},
    {"a secure field keeps no undo", true, "", {typed("pin"), ctrl('z')}, "pin", {3, 0}},
    {"a secure field pastes at the caret", true, "ab", {left(), ctrl('v')}, "abeforeb", {7, 0}},
};

class FieldKeysTest : public WindowHostTest {
 protected:
  // Each test starts with a closable window that is not yet shown and a known string on the
  // pasteboard, so a copy or cut that ought to do nothing can be told from one that did something.
  void SetUp() override {
    WindowHostTest::SetUp();
    host->advanceTime(100);  // the application's click count outlives the hosts: no click of an earlier test repeats
    window = std::make_shared<Window>(Rect(100, 100, 300, 120), WindowStyleMask::titled | WindowStyleMask::closable);
    Pasteboard::general()->declareTypes({PasteboardType::string}, nullptr);
    Pasteboard::general()->setString("before");
  }
  // Picks the route by the shape of the key: typed("X") goes in as text, while left() and
  // ctrl('a') go as key events, the latter despite its code of 0 because control is set. The text
  // route drops modifiers, so a shifted key needs a code of its own.
  void press(const Key& k) {
    if (k.code == 0 && !(k.modifiers & kCtrl)) host->typeText(k.characters);
    else host->keyDown(k.code, k.characters, k.modifiers);
  }
  std::shared_ptr<Window> window;
};

// The rows share one window but each gets a new field, so neither text nor undo history carries
// over from the row before.
TEST_F(FieldKeysTest, KeySequencesLeaveTheTextSelectionAndPasteboard) {
  for (const auto& c : editCases) {
    SCOPED_TRACE(c.name);
    // Both branches have to give the same pointer type, hence the cast of the secure field to its
    // base.
    std::shared_ptr<TextField> field =
        c.secure ? std::static_pointer_cast<TextField>(SecureTextField::create({10, 40, 280, 24}))
                 : TextField::textFieldWithString("");
    field->setFrame({10, 40, 280, 24});
    window->contentView()->addSubview(field);
    window->makeKeyAndOrderFront();
    ASSERT_TRUE(window->makeFirstResponder(field.get()));
    // Set once the field has focus, so that the first key finds the caret at the end of the text.
    // Rows such as "right stops at the end" count on that start.
    field->setStringValue(c.text);
    // Repeated for each row, since an earlier cut or copy leaves its own string behind.
    Pasteboard::general()->declareTypes({PasteboardType::string}, nullptr);
    Pasteboard::general()->setString("before");
    for (const auto& k : c.keys) press(k);
    EXPECT_EQ(field->stringValue(), c.expected);
    EXPECT_EQ(field->selectedRange(), c.selection)
        << field->selectedRange().location << "+" << field->selectedRange().length;
    EXPECT_EQ(Pasteboard::general()->stringForType(), c.pasteboard.value_or("before"));
    // The next field takes the same frame in the same window, so this one has to go first.
    field->removeFromSuperview();
  }
}

TEST_F(FieldKeysTest, TheMousePlacesTheCaretAndSelectsWordsAndAll) {
  auto field = TextField::textFieldWithString("alice smith");
  field->setFrame({10, 40, 280, 24});
  window->contentView()->addSubview(field);
  window->makeKeyAndOrderFront();
  // Points of the window between characters, found from where the caret stands.
  auto at = [&](size_t index) {
    // Puts the caret at the index and reads where it is drawn, so the test holds for other fonts
    // and letter widths. This changes both the focus and the selection as a side effect.
    window->makeFirstResponder(field.get());
    field->setSelectedRange({index, 0});
    Rect caret = field->caretRectInWindow();
    return Point{caret.x(), caret.midY()};
  };
  // In "alice smith" 5 is after the "e", 6 before the "s", 8 inside "smith" and 11 the end of the
  // text.
  const Point beforeS = at(6), insideSmith = at(8), afterE = at(5), end = at(11);
  // Undoes the focus that measuring gave the field, so the first click below has to focus it by
  // itself.
  window->makeFirstResponder(nullptr);
  struct MouseCase {
    const char* name;
    std::vector<std::pair<Point, std::uint32_t>> clicks;  // in quick succession
    TextRange selection;
  };
  // The fixed points use the field's frame, x 10 to 290 and y 40 to 64: 280 is near its right
  // edge, 11 just inside its left one, and 52 is half its height. The order of the rows matters at
  // the end, since the click with shift after the loop starts from the last row's caret.
  const std::vector<MouseCase> cases = {
      {"a click puts the caret between characters", {{beforeS, 0}}, {6, 0}},
      {"a click past the text puts it at the end", {{{280, 52}, 0}}, {11, 0}},
      {"a click before the text puts it at the start", {{{11, 52}, 0}}, {0, 0}},
      {"a double click selects the word", {{insideSmith, 0}, {insideSmith, 0}}, {6, 5}},
      {"a triple click selects all", {{insideSmith, 0}, {insideSmith, 0}, {insideSmith, 0}}, {0, 11}},
      {"a click after a word's last letter", {{afterE, 0}}, {5, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No time passes between these clicks, which is what makes two of them a double click and
    // three a triple one.
    for (const auto& [p, m] : c.clicks) host->click(*window, p, m);
    EXPECT_EQ(window->firstResponder(), field.get());
    EXPECT_EQ(field->selectedRange(), c.selection)
        << field->selectedRange().location << "+" << field->selectedRange().length;
    host->advanceTime(1);  // the next case starts a new click
  }
  // Extends from the caret at 5 that the last row left to the end at 11, which selects 6
  // characters.
  host->click(*window, end, kShift);
  EXPECT_EQ(field->selectedRange(), (TextRange{5, 6}));
  // Keeps the press that begins the drag from counting as the second click of a pair.
  host->advanceTime(1);

  // A drag selects from the press to the pointer.
  host->dragFrom(window->convertPointToScreen(afterE), window->convertPointToScreen({12, 52}));
  // The drag runs leftwards from 5, yet the range is still given from its lower end, as 0 with
  // length 5. Typing then replaces "alice".
  EXPECT_EQ(field->selectedRange(), (TextRange{0, 5}));
  host->typeText("bob");
  EXPECT_EQ(field->stringValue(), "bob smith");
}

TEST_F(FieldKeysTest, ALongLineScrollsToKeepTheCaretInTheField) {
  auto field = TextField::textFieldWithString("");
  // 80 points are too narrow for the 37 characters typed below, so the field has to scroll.
  field->setFrame({10, 40, 80, 24});
  window->contentView()->addSubview(field);
  window->makeKeyAndOrderFront();
  window->makeFirstResponder(field.get());
  host->typeText("vpn-gateway.branch-office.example.com");
  // Converted to window coordinates, to be comparable with the caret's rect.
  const Rect box = field->convertRectTo(field->bounds(), nullptr);
  // Reads the caret afresh on each call, so it can be used again after every move.
  auto inside = [&] {
    Rect caret = field->caretRectInWindow();
    return caret.x() >= box.minX() && caret.maxX() <= box.maxX();
  };
  EXPECT_TRUE(inside()) << field->caretRectInWindow().x();
  host->keyDown(KeyCode::home);
  EXPECT_TRUE(inside()) << field->caretRectInWindow().x();
  // At the start of the text the caret stands about 3 points in from the field's edge, so Home has
  // to scroll all the way back and not just until the caret is visible.
  EXPECT_NEAR(field->caretRectInWindow().x(), box.minX() + 3, 1);
  // A click where the caret is shown lands on the same place of the text.
  host->keyDown(KeyCode::end);
  for (int i = 0; i < 5; ++i) host->keyDown(KeyCode::leftArrow);
  // Five steps back from 37 is index 32. Home and End then scroll the line away and back, so a
  // click at the remembered point finds 32 again only if End restores the same scroll position and
  // the click takes that scroll into account.
  const Rect caret = field->caretRectInWindow();
  host->keyDown(KeyCode::home);
  host->keyDown(KeyCode::end);
  host->click(*window, {caret.x(), caret.midY()});
  EXPECT_EQ(field->selectedRange(), (TextRange{32, 0}));
}

// The prompt's layout: two fields in rows, a checkbox, a hidden and a disabled button, a
// selectable label and the buttons in a row at the bottom.
struct KeyLoopWindow {
  // Built anew for each use, with handlers that point back into the struct, so it has to stay
  // where it was made.
  std::shared_ptr<Window> window =
      std::make_shared<Window>(Rect(100, 100, 320, 200), WindowStyleMask::titled | WindowStyleMask::closable);
  std::shared_ptr<TextField> note = TextField::wrappingLabelWithString("Enter your login");
  std::shared_ptr<TextField> user = TextField::textFieldWithString("alice");
  std::shared_ptr<SecureTextField> password = SecureTextField::create({100, 100, 200, 24});
  std::shared_ptr<Button> remember = Button::checkboxWithTitle("Remember");
  std::shared_ptr<Button> hidden = Button::buttonWithTitle("Hidden");
  std::shared_ptr<Button> disabled = Button::buttonWithTitle("Disabled");
  std::shared_ptr<Button> cancel = Button::buttonWithTitle("Cancel");
  std::shared_ptr<Button> ok = Button::buttonWithTitle("OK");
  // Raised by the default actions of the two buttons; a test that sets its own actions leaves them
  // at 0.
  int oks = 0, cancels = 0;

  KeyLoopWindow() {
    note->setFrame({20, 170, 280, 20});
    user->setFrame({100, 135, 200, 24});
    remember->setFrame({100, 70, 150, 18});
    hidden->setFrame({20, 40, 80, 28});
    // This button and the disabled one are in the window but must be skipped by the loop, as must
    // the label.
    hidden->setHidden(true);
    disabled->setFrame({20, 10, 80, 28});
    disabled->setEnabled(false);
    cancel->setFrame({120, 10, 80, 28});
    cancel->setKeyEquivalent(kEscapeKeyEquivalent);
    cancel->setAction([this](Control&) { ++cancels; });
    // Its bottom edge is at 12 against 10 for Cancel and its top at 36 against 38, but both are
    // centred on 24. The loop has to take them as one row and go from left to right, Cancel before
    // OK.
    ok->setFrame({210, 12, 80, 24});  // a shorter button of the same row
    ok->setKeyEquivalent(kReturnKeyEquivalent);
    ok->setAction([this](Control&) { ++oks; });
    // Added out of reading order: the loop follows the places, not the order.
    for (auto v : std::initializer_list<std::shared_ptr<View>>{ok, remember, password, note, cancel, hidden, disabled, user})
      window->contentView()->addSubview(v);
  }
};

TEST_F(FieldKeysTest, TabWalksTheKeyViewLoopInReadingOrderBothWays) {
  KeyLoopWindow w;
  w.window->makeKeyAndOrderFront();
  const std::vector<View*> order{w.user.get(), w.password.get(), w.remember.get(), w.cancel.get(), w.ok.get()};
  EXPECT_EQ(w.window->keyViewLoop(), order);
  // Runs one step more than there are stops: the first Tab goes from no focus to the user field,
  // and the sixth wraps round to it again. The backward loop starts from there.
  for (size_t i = 0; i <= order.size(); ++i) {
    host->keyDown(KeyCode::tab, "\t");
    EXPECT_EQ(w.window->firstResponder(), order[i % order.size()]) << i;
  }
  for (size_t i = 0; i < order.size(); ++i) {
    host->keyDown(KeyCode::tab, "\t", kShift);
    // Going back from the user field at index 0, the first step gives (10 - 1 - 0) % 5 = 4, the OK
    // button, and the fifth gives 5 % 5 = 0, the user field again.
    EXPECT_EQ(w.window->firstResponder(), order[(2 * order.size() - 1 - i) % order.size()]) << i;
  }
  // Focus by Tab selects a field's text, so typing replaces it.
  w.window->makeFirstResponder(w.ok.get());
  host->keyDown(KeyCode::tab, "\t");
  ASSERT_EQ(w.window->firstResponder(), w.user.get());
  EXPECT_EQ(w.user->selectedRange(), (TextRange{0, 5}));
  host->typeText("bob");
  EXPECT_EQ(w.user->stringValue(), "bob");
  // Tab passed over OK several times, and moving the focus must not press a button.
  EXPECT_EQ(w.oks, 0);
}

TEST_F(FieldKeysTest, SpacePressesTheFocusedControlAndReturnAndEscapeTheDefaultAndCancel) {
  KeyLoopWindow w;
  w.window->makeKeyAndOrderFront();
  w.window->makeFirstResponder(w.remember.get());
  host->keyDown(KeyCode::space, " ");
  EXPECT_EQ(w.remember->state(), ControlState::on);
  w.window->makeFirstResponder(w.cancel.get());
  host->keyDown(KeyCode::space, " ");
  EXPECT_EQ(w.cancels, 1);
  // Space goes to the button with the focus, not to the default one.
  EXPECT_EQ(w.oks, 0);
  // Space in a field types; Return there reaches the default button, Escape the cancel one.
  w.window->makeFirstResponder(w.password.get());
  host->keyDown(KeyCode::space, " ");
  EXPECT_EQ(w.password->stringValue(), " ");
  host->keyDown(KeyCode::returnKey, "\r");
  EXPECT_EQ(w.oks, 1);
  host->keyDown(KeyCode::escape, "\033");
  // The first of the two came from Space on the button itself, the second from Escape through its
  // key equivalent.
  EXPECT_EQ(w.cancels, 2);
  // Escape was used up by the Cancel button, whose action only counts, so nothing closes the
  // window.
  EXPECT_TRUE(w.window->isVisible());
}

TEST_F(FieldKeysTest, ControlWClosesAClosableWindowAndEscapeOneThatClosesOnIt) {
  struct Case {
    const char* name;
    unsigned style;
    bool closesOnEscape;
    Key key;
    bool closes;
  };
  const unsigned closable = WindowStyleMask::titled | WindowStyleMask::closable;
  // The second row sends what control makes of the letter: the low five bits of "w", 0x77, are
  // 0x17. Both forms have to close the window, while adding shift or leaving out the closable
  // style must prevent it.
  const std::vector<Case> cases = {
      {"control W", closable, false, ctrl('w'), true},
      {"control W as the control character", closable, false, {0, "\x17", kCtrl}, true},
      {"control W on a window without a close button", WindowStyleMask::titled, false, ctrl('w'), false},
      {"control shift W", closable, false, ctrl('w', kShift), false},
      {"escape where the window closes on it", closable, true, {KeyCode::escape, "\033"}, true},
      {"escape elsewhere", closable, false, {KeyCode::escape, "\033"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh window for each row, which hides the fixture's own of the same name.
    auto window = std::make_shared<Window>(Rect(100, 100, 300, 120), c.style);
    window->setClosesOnEscape(c.closesOnEscape);
    auto field = TextField::textFieldWithString("keys pass through me");
    field->setFrame({10, 40, 280, 24});
    window->contentView()->addSubview(field);
    int asked = 0;
    // Counts the question and agrees to it: the comma operator makes true the result.
    window->delegate().windowShouldClose = [&](Window&) { return ++asked, true; };
    window->makeKeyAndOrderFront();
    window->makeFirstResponder(field.get());
    press(c.key);
    EXPECT_EQ(!window->isVisible(), c.closes);
    EXPECT_EQ(asked, c.closes ? 1 : 0);  // the delegate is asked, as the close button asks it
    // The field has the focus when the key arrives, so a "w" or a control character typed into it
    // would show here.
    EXPECT_EQ(field->stringValue(), "keys pass through me");
    // Puts away the windows of the rows that do not close, so that none is left on screen for the
    // next row.
    window->orderOut();
  }
}

TEST_F(FieldKeysTest, ASheetTakesReturnAndEscapeForItsButtonsAndTabStaysInIt) {
  auto parent = std::make_shared<Window>(Rect(100, 100, 400, 300), WindowStyleMask::titled | WindowStyleMask::closable);
  // Makes a leak visible: an Escape that got past the sheet would close the parent and fail the
  // last check.
  parent->setClosesOnEscape(true);
  auto behind = TextField::textFieldWithString("");
  behind->setFrame({10, 200, 200, 24});
  parent->contentView()->addSubview(behind);
  parent->makeKeyAndOrderFront();
  // The expected response also selects the round: 1000 is Return on OK, 1001 Escape on a Cancel
  // button that has it as its key equivalent, and 1002 Escape on one that has none.
  for (long expected : {1000L, 1001L, 1002L}) {
    KeyLoopWindow w;
    // Stays 0 if the sheet never ends, which matches none of the expected values.
    long response = 0;
    if (expected == 1002) {
      // A Cancel button without Escape for its key equivalent still takes it in a sheet.
      w.cancel->setKeyEquivalent({});
      w.cancel->setAction([&](Control&) { parent->endSheet(*w.window, 1002); });
    }
    // Takes the place of the counting action. It refers to this round's window, so the sheet has
    // to end before the round is over.
    w.ok->setAction([&](Control&) { parent->endSheet(*w.window, 1000); });
    if (expected != 1002) w.cancel->setAction([&](Control&) { parent->endSheet(*w.window, 1001); });
    parent->beginSheet(*w.window, [&](long r) { response = r; });
    ASSERT_TRUE(w.window->isKeyWindow());
    // Seven steps are more than the five stops of the loop, so Tab wraps at least once and has its
    // chance to escape to the parent's field.
    for (int i = 0; i < 7; ++i) host->keyDown(KeyCode::tab, "\t");
    EXPECT_TRUE(w.window->firstResponder() && w.window->firstResponder()->window() == w.window.get());
    // The keys then start from a text field and have to find the buttons from there, rather than
    // meet a focused button.
    w.window->makeFirstResponder(w.user.get());
    if (expected == 1000) host->keyDown(KeyCode::returnKey, "\r");
    else host->keyDown(KeyCode::escape, "\033");
    // Read straight after the key, so the sheet's completion handler has to run before keyDown()
    // returns.
    EXPECT_EQ(response, expected);
    EXPECT_TRUE(parent->isVisible());  // Escape ended the sheet, not its window
  }
}

}  // namespace
