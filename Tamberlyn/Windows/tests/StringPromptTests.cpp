/*
 * Checks the two prompts for a text answer and for an acknowledgement on a headless window host. A
 * request is prepared with setUp, shown, and answered by button or key; the type given to setUp
 * decides which operation of the delegate receives the answer. Two recording delegates stand for a
 * receiver that takes challenges and one that takes plain strings only. Prompts are reused from
 * one request to the next, so several tests check that setUp leaves nothing behind from the
 * request before.
 */
#include <gtest/gtest.h>

#include "tests/support/app/windows/PromptTestSupport.hpp"
#include "Tamberlyn/Windows/StringRequestWindowController.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/SecureTextField.hpp"
#include "platform/ui/TextField.hpp"

using namespace tamberlyn;
using namespace tamberlyn::testing;

namespace {

// A value is put in quotes and an absent one is not, so a missing username can't be mistaken for
// an empty one or for the text "none".
std::string optional(const std::optional<std::string>& s) { return s ? quoted(*s) : "none"; }

// Adopts both interfaces, as a connection does, and records each call.
class RecordingChallengeDelegate : public ChallengeRequestDelegate {
 public:
  // All operations write to this one list, so comparing it shows which was called, with what, and
  // that no other call was made.
  std::vector<std::string> calls;
  void stringRequestAnswered(const std::string& answer, const std::string& reference) override {
    calls.push_back("stringRequestAnswered(" + quoted(answer) + ", " + quoted(reference) + ")");
  }
  std::string name() const override { return "Office"; }
  void stringRequestCancelled(const std::string& reason) override {
    calls.push_back("stringRequestCancelled(" + quoted(reason) + ")");
  }
  void challengeAnswered(const std::optional<std::string>& username, const std::string& response,
                         const std::string& reference) override {
    calls.push_back("challengeAnswered(" + optional(username) + ", " + quoted(response) + ", " + quoted(reference) + ")");
  }
  // The reference comes before the response here, but after it in challengeAnswered. All of them
  // are strings, so the compiler would not notice a swap; the recorded text does.
  void staticChallengeAnswered(const std::optional<std::string>& username, const std::optional<std::string>& password,
                               const std::string& reference, const std::string& response) override {
    calls.push_back("staticChallengeAnswered(" + optional(username) + ", " + optional(password) + ", " + quoted(reference) +
                    ", " + quoted(response) + ")");
  }
  void infoChallengeAnswered(const std::string& response) override {
    calls.push_back("infoChallengeAnswered(" + quoted(response) + ")");
  }
};

// Takes plain strings only, as the import from a server does.
class StringOnlyDelegate : public StringRequestDelegate {
 public:
  // This class does not derive from ChallengeRequestDelegate, and the import cases below depend on
  // that: a challenge finds no operation to call on it.
  std::vector<std::string> calls;
  void stringRequestAnswered(const std::string& answer, const std::string& reference) override {
    calls.push_back("stringRequestAnswered(" + quoted(answer) + ", " + quoted(reference) + ")");
  }
  std::string name() const override { return "Import"; }
  void stringRequestCancelled(const std::string& reason) override {
    calls.push_back("stringRequestCancelled(" + quoted(reason) + ")");
  }
};

using StringPromptTest = PromptTest;

TEST_F(StringPromptTest, EachKindReachesItsDelegateOperation) {
  struct Case {
    const char* name;
    bool challengeDelegate;
    // The type selects the operation, and the reference is handed back with the answer. The
    // informational challenge is the exception, as its operation takes the response alone.
    std::string reference, type;
    std::optional<std::string> username, password;
    std::string typed;
    bool ok;
    std::vector<std::string> calls;
  };
  // An unknown type is treated as a plain string, and an empty answer is sent like any other.
  // Cancel gives the same call whatever the type. With the plain delegate the three kinds of
  // challenge produce no call at all, although the window still closes.
  const Case cases[] = {
      {"string", true, "Auth-Token", "normal", {}, {}, "t0ken", true, {R"(stringRequestAnswered("t0ken", "Auth-Token"))"}},
      {"string, empty answer", true, "Auth-Token", "normal", {}, {}, "", true, {R"(stringRequestAnswered("", "Auth-Token"))"}},
      {"unknown kind", true, "Auth-Token", "other", {}, {}, "x", true, {R"(stringRequestAnswered("x", "Auth-Token"))"}},
      {"dynamic challenge", true, "state-id", "challenge", "alice", {}, "123456", true,
       {R"(challengeAnswered("alice", "123456", "state-id"))"}},
      {"static challenge", true, "Auth", "staticchallenge", "alice", "s3cret", "987654", true,
       {R"(staticChallengeAnswered("alice", "s3cret", "Auth", "987654"))"}},
      {"informational challenge", true, "infochallenge", "infochallenge", {}, {}, "yes", true,
       {R"(infoChallengeAnswered("yes"))"}},
      {"cancel", true, "Auth-Token", "challenge", "alice", {}, "123", false, {R"(stringRequestCancelled("String Request Cancel"))"}},
      {"import: string", false, "Auth-Token", "normal", {}, {}, "t0ken", true, {R"(stringRequestAnswered("t0ken", "Auth-Token"))"}},
      {"import: a challenge gets no call", false, "state-id", "challenge", "alice", {}, "123", true, {}},
      {"import: static challenge, no call", false, "Auth", "staticchallenge", "alice", "pw", "1", true, {}},
      {"import: informational challenge, no call", false, "infochallenge", "infochallenge", {}, {}, "1", true, {}},
      {"import: cancel", false, "Auth-Token", "normal", {}, {}, "", false, {R"(stringRequestCancelled("String Request Cancel"))"}},
  };
  for (const auto& c : cases) {
    auto challenge = std::make_shared<RecordingChallengeDelegate>();
    auto plain = std::make_shared<StringOnlyDelegate>();
    // The two recorders have no common pointer type of their own, so one branch is converted to
    // the base by hand and the other then follows.
    std::shared_ptr<StringRequestDelegate> delegate = c.challengeDelegate ? std::shared_ptr<StringRequestDelegate>(challenge) : plain;
    auto p = std::make_shared<StringRequestWindowController>();
    p->setUp(delegate, c.reference, c.type, "Enter the code", c.username, c.password);
    p->showWindow();
    EXPECT_EQ(p->window()->title(), c.challengeDelegate ? "Tamberlyn - Office" : "Tamberlyn - Import") << c.name;
    EXPECT_EQ(p->messageTextField->stringValue(), "Enter the code");
    // Typed text goes to the first responder, so the answer field has to get the keyboard before
    // typeText.
    p->window()->makeFirstResponder(p->passwordField.get());
    host->typeText(c.typed);
    (c.ok ? p->buttonOK : p->buttonCancel)->performClick();
    EXPECT_EQ(c.challengeDelegate ? challenge->calls : plain->calls, c.calls) << c.name;
    // The window closes after OK and Cancel alike, also in the cases where the answer reached
    // nobody.
    EXPECT_FALSE(p->window()->isVisible()) << c.name;
  }
}

TEST_F(StringPromptTest, PreparingEmptiesTheAnswerAndForgetsAnAbsentUsername) {
  auto delegate = std::make_shared<RecordingChallengeDelegate>();
  auto p = std::make_shared<StringRequestWindowController>();
  p->setUp(delegate, "Auth", "staticchallenge", "Code?", "alice", "pw");
  // The same prompt is prepared twice, with a typed answer, a username and a password from the
  // first request. The second setUp has to clear all three, or they could be sent with the wrong
  // request.
  p->passwordField->setStringValue("left over");
  p->setUp(delegate, "infochallenge", "infochallenge", "Info?", std::nullopt, std::nullopt);
  EXPECT_EQ(p->passwordField->stringValue(), "");
  EXPECT_EQ(p->username, std::nullopt);
  EXPECT_EQ(p->normalPassword, std::nullopt);
  EXPECT_EQ(p->window()->level(), platform::WindowLevel::floating);
  const double W = p->window()->frame().width();
  // The OK button ends 10 points from the window's right edge, with Cancel 12 points to its left.
  EXPECT_EQ(p->buttonOK->frame().maxX(), W - 10);
  EXPECT_EQ(p->buttonOK->frame().minX() - p->buttonCancel->frame().maxX(), 12);  // apart, not touching
}

// A static challenge whose answer is to be shown as typed (OpenVPN's echo flag 1) takes it in a
// plain field in the secure field's place; the next request hides the answer again.
TEST_F(StringPromptTest, AnAnswerToBeShownIsTypedIntoAPlainFieldInTheSecureFieldsPlace) {
  // Lists the class and height of the editable text fields in the window, passing over labels. A
  // list with one entry therefore shows that the other answer field has been taken out of the
  // view, and the equal y of 56 that both fields use the same place.
  const auto fieldKinds = [](StringRequestWindowController& p) {
    std::vector<std::string> kinds;
    for (const auto& view : p.window()->contentView()->subviews())
      if (auto* field = dynamic_cast<platform::TextField*>(view.get()); field && field->isEditable())
        kinds.push_back(field->className() + " " + std::to_string(static_cast<int>(field->frame().y())));
    return kinds;
  };
  auto delegate = std::make_shared<RecordingChallengeDelegate>();
  auto p = std::make_shared<StringRequestWindowController>();
  struct Case {
    const char* name;
    bool shown;
    std::string kind;
  };
  for (const Case& c : {Case{"echo 1", true, "TextField 56"}, Case{"echo 0", false, "SecureTextField 56"}}) {
    p->setUp(delegate, "Auth", "staticchallenge", "Code?", "alice", "pw");
    // This has to follow setUp, which goes back to the hidden answer; called before it, the
    // setting would be lost. The last part of this test shows that reset.
    p->setAnswerShown(c.shown);
    p->showWindow();
    EXPECT_EQ(fieldKinds(*p), std::vector<std::string>{c.kind}) << c.name;
    // answerField gives whichever of the two fields is in use, so typing and reading work the same
    // way in both rounds.
    p->window()->makeFirstResponder(p->answerField());
    host->typeText("4242");
    EXPECT_EQ(p->answerField()->stringValue(), "4242") << c.name;
    p->buttonOK->performClick();
  }
  // Whether the answer is shown changes the field alone: both rounds send the same call with the
  // same arguments.
  EXPECT_EQ(delegate->calls, (std::vector<std::string>{R"(staticChallengeAnswered("alice", "pw", "Auth", "4242"))",
                                                       R"(staticChallengeAnswered("alice", "pw", "Auth", "4242"))"}));
  p->setUp(delegate, "Auth", "staticchallenge", "Code?", "alice", "pw");
  p->setAnswerShown(true);
  // No setAnswerShown follows this request, so the secure field must return by itself.
  p->setUp(delegate, "Auth", "challenge", "Again?", "alice", std::nullopt);
  EXPECT_EQ(fieldKinds(*p), std::vector<std::string>{"SecureTextField 56"}) << "a new request hides the answer";
  // The plain field took "4242" in the first round. It must be empty now, so that an answer
  // doesn't stay behind in the field that was put aside.
  EXPECT_EQ(p->shownAnswerField->stringValue(), "");
}

// The answer is typed at once, without a click, in both of its fields.
TEST_F(StringPromptTest, TheRequestOpensWithTheKeyboardInTheAnswerField) {
  auto p = std::make_shared<StringRequestWindowController>();
  for (bool shown : {false, true}) {
    p->setUp(std::make_shared<StringOnlyDelegate>(), "Auth", "challenge", "Code?", "alice", "pw");
    p->setAnswerShown(shown);
    p->showWindow();
    ASSERT_TRUE(p->window()->isKeyWindow());
    // Nothing in this test gives the field the keyboard; showWindow has to do it for the plain
    // field as well as the secure one.
    EXPECT_EQ(p->window()->firstResponder(), p->answerField()) << shown;
    host->typeText("4242");
    EXPECT_EQ(p->answerField()->stringValue(), "4242") << shown;
    // Hides the window without an answer, so the next round opens it anew and has to place the
    // keyboard again.
    p->window()->orderOut();
  }
}

TEST_F(StringPromptTest, AcknowledgementAnswersOrDisconnectsAsPrepared) {
  struct Case {
    const char* name;
    std::string reference;
    bool disconnectOnCancel;
    bool ok;
    std::vector<std::string> calls;
  };
  // The reference names the request that is answered, so with an empty one no sendNeedOK goes out.
  // With disconnectOnCancel set, Cancel disconnects and sends no "no"; as that needs no reference,
  // it works with an empty one too. OK is the same whether the flag is set or not.
  const Case cases[] = {
      {"OK", "confirm-terms", false, true, {R"(sendNeedOK(true, "confirm-terms"))"}},
      {"Cancel answers no", "confirm-terms", false, false, {R"(sendNeedOK(false, "confirm-terms"))"}},
      {"OK while disconnect-on-cancel", "token-insertion-request", true, true, {R"(sendNeedOK(true, "token-insertion-request"))"}},
      {"Cancel disconnects", "token-insertion-request", true, false, {R"(disconnect(true, "Acknowledgement Cancel"))"}},
      {"OK without reference", "", false, true, {}},
      {"Cancel without reference", "", false, false, {}},
      {"Cancel without reference still disconnects", "", true, false, {R"(disconnect(true, "Acknowledgement Cancel"))"}},
  };
  // One prompt per connection, prepared again for each request.
  auto conn = connection(std::nullopt);
  auto p = std::make_shared<AcknowledgementWindowController>();
  for (const auto& c : cases) {
    // The connection is shared by the cases, so its calls are cleared for each; otherwise they
    // would add up and the exact comparison would fail from the second case on.
    conn->calls.clear();
    p->setUp(conn, c.reference, "Insert your token", c.disconnectOnCancel);
    p->showWindow();
    EXPECT_EQ(p->window()->title(), "Tamberlyn - Unnamed Connection");
    EXPECT_EQ(p->messageTextField->stringValue(), "Insert your token");
    if (c.ok)
      host->keyDown(platform::KeyCode::returnKey, "\r");
    else
      host->keyDown(platform::KeyCode::escape, "\033");
    EXPECT_EQ(conn->calls, c.calls) << c.name;
    EXPECT_FALSE(p->window()->isVisible()) << c.name;
    // The answer leaves the prepared values in place, and the next setUp overwrites them.
    EXPECT_EQ(p->reference, c.reference);
    EXPECT_EQ(p->disconnectOnCancel, c.disconnectOnCancel);
  }
}

}  // namespace
