#include "Tamberlyn/Windows/StringRequestWindowController.hpp"

#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"

namespace tamberlyn {

namespace {

constexpr const char* kStringRequestCancelled = "String Request Cancel";
constexpr const char* kAcknowledgementCancelled = "Acknowledgement Cancel";

std::shared_ptr<platform::Window> buildStringRequestWindow(platform::WindowController& owner) {
  auto& c = dynamic_cast<StringRequestWindowController&>(owner);
  auto window = prompt::window(440, 150);
  c.messageTextField = prompt::wrappingLabel({20, 90, 400, 44});
  c.passwordField = prompt::secureField({20, 56, 400, 22});
  c.shownAnswerField = prompt::textField({20, 56, 400, 22});
  c.buttonOK = prompt::okButton([&c] { c.okButtonClicked(); });
  c.buttonCancel = prompt::cancelButton([&c] { c.cancelButtonClicked(); });
  for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
           c.messageTextField, c.passwordField, c.buttonOK, c.buttonCancel})
    window->contentView()->addSubview(v);
  return window;
}

std::shared_ptr<platform::Window> buildAcknowledgementWindow(platform::WindowController& owner) {
  auto& c = dynamic_cast<AcknowledgementWindowController&>(owner);
  auto window = prompt::window(440, 120);
  c.messageTextField = prompt::wrappingLabel({20, 56, 400, 48});
  c.buttonOK = prompt::okButton([&c] { c.okButtonClicked(); });
  c.buttonCancel = prompt::cancelButton([&c] { c.cancelButtonClicked(); });
  for (const std::shared_ptr<platform::View>& v :
       std::initializer_list<std::shared_ptr<platform::View>>{c.messageTextField, c.buttonOK, c.buttonCancel})
    window->contentView()->addSubview(v);
  return window;
}

}  // namespace

// --- string ------------------------------------------------------------------------------------

StringRequestWindowController::StringRequestWindowController()
    : WindowController((prompt::registerResource(windowResourceName, buildStringRequestWindow), windowResourceName)) {}

void StringRequestWindowController::windowDidLoad() { presentPromptWindow(*window()); }

void StringRequestWindowController::setUp(std::shared_ptr<StringRequestDelegate> newDelegate,
                                          const std::string& newReference, const std::string& newStringType,
                                          const std::string& message, const std::optional<std::string>& newUsername,
                                          const std::optional<std::string>& password) {
  delegate = std::move(newDelegate);
  reference = newReference;
  stringType = newStringType;
  username = newUsername;
  normalPassword = password;
  const auto& w = window();
  if (w && delegate) w->setTitle("Tamberlyn - " + delegate->name());
  if (messageTextField) messageTextField->setStringValue(message);
  setAnswerShown(false);
  if (passwordField) passwordField->setStringValue("");
  if (shownAnswerField) shownAnswerField->setStringValue("");
  layoutButtonsFromRight(w.get(), {buttonOK, buttonCancel});
  if (w) focusFirstEmptyField(*w);
}

void StringRequestWindowController::setAnswerShown(bool shown) {
  const auto& w = window();
  answerShown_ = shown && shownAnswerField;
  if (!w || !passwordField || !shownAnswerField) return;
  // Only the field in use is in the window, so that nothing typed goes into the other.
  std::shared_ptr<platform::TextField> used = passwordField, unused = shownAnswerField;
  if (answerShown_) std::swap(used, unused);
  const bool hadKeyboard = w->firstResponder() == unused.get();  // the removal takes it away
  unused->removeFromSuperview();
  if (!used->superview()) w->contentView()->addSubview(used);
  if (hadKeyboard) w->makeFirstResponder(used.get());
}

platform::TextField* StringRequestWindowController::answerField() const {
  return answerShown_ ? shownAnswerField.get() : static_cast<platform::TextField*>(passwordField.get());
}

void StringRequestWindowController::okButtonClicked() {
  auto keep = shared_from_this();
  const std::string response = answerField() ? answerField()->stringValue() : "";
  const std::string type = stringType.value_or("");
  const std::string ref = reference.value_or("");
  // A delegate that cannot take challenge answers gets nothing for a challenge.
  auto* challenges = dynamic_cast<ChallengeRequestDelegate*>(delegate.get());
  if (type == "challenge") {
    if (challenges) challenges->challengeAnswered(username, response, ref);
  } else if (type == "staticchallenge") {
    if (challenges) challenges->staticChallengeAnswered(username, normalPassword, ref, response);
  } else if (type == "infochallenge") {
    if (challenges) challenges->infoChallengeAnswered(response);
  } else if (delegate) {
    delegate->stringRequestAnswered(response, ref);
  }
  if (passwordField) passwordField->setStringValue("");
  if (shownAnswerField) shownAnswerField->setStringValue("");
  close();
}

void StringRequestWindowController::cancelButtonClicked() {
  auto keep = shared_from_this();
  if (delegate) delegate->stringRequestCancelled(kStringRequestCancelled);
  if (passwordField) passwordField->setStringValue("");
  if (shownAnswerField) shownAnswerField->setStringValue("");
  close();
}

// --- acknowledgement ---------------------------------------------------------------------------

AcknowledgementWindowController::AcknowledgementWindowController()
    : WindowController(
          (prompt::registerResource(windowResourceName, buildAcknowledgementWindow), windowResourceName)) {}

void AcknowledgementWindowController::windowDidLoad() { presentPromptWindow(*window()); }

void AcknowledgementWindowController::setUp(std::shared_ptr<VPNGUIConnection> newDelegate,
                                            const std::string& newReference, const std::string& message,
                                            bool newDisconnectOnCancel) {
  const auto& w = window();
  delegate = std::move(newDelegate);
  reference = newReference;
  if (messageTextField) messageTextField->setStringValue(message);
  disconnectOnCancel = newDisconnectOnCancel;
  if (w && delegate) w->setTitle(promptWindowTitle(*delegate));
  layoutButtonsFromRight(w.get(), {buttonOK, buttonCancel});
}

void AcknowledgementWindowController::okButtonClicked() {
  auto keep = shared_from_this();
  if (delegate && reference && !reference->empty()) delegate->sendNeedOK(true, *reference);
  close();
}

void AcknowledgementWindowController::cancelButtonClicked() {
  auto keep = shared_from_this();
  if (delegate && disconnectOnCancel.value_or(false))
    delegate->disconnect(true, kAcknowledgementCancelled);
  else if (delegate && reference && !reference->empty())
    delegate->sendNeedOK(false, *reference);
  close();
}

}  // namespace tamberlyn
