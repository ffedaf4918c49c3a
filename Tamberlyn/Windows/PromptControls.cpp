/*
 * Makes the prompt windows' common parts, so that their buttons share one size, height and set of
 * keys. A window's builder calls these functions, keeps the returned controls and adds them to the
 * content view itself; nothing here is attached to a window. registerResource ties such a builder
 * to the name its controller loads by.
 */
#include "Tamberlyn/Windows/PromptControls.hpp"

#include "platform/foundation/LocalizedString.hpp"

namespace tamberlyn::prompt {

namespace {

constexpr double kButtonY = 13;
constexpr double kButtonWidth = 100;
constexpr double kButtonHeight = 28;

}  // namespace

std::shared_ptr<platform::Window> window(double width, double height) {
  return std::make_shared<platform::Window>(platform::Rect(0, 0, width, height), platform::WindowStyleMask::titled);
}

std::shared_ptr<platform::Button> okButton(std::function<void()> action) {
  // The wrapper drops the sender so that actions need no argument. An empty action would throw
  // std::bad_function_call on the click.
  auto b = platform::Button::buttonWithTitle(platform::localizedString("OK"),
                                             [action = std::move(action)](platform::Control&) { action(); });
  // x stays 0 until the window lays its buttons out, as PKCS11WindowController::layoutButtons
  // does.
  b->setFrame({0, kButtonY, kButtonWidth, kButtonHeight});
  b->setKeyEquivalent(platform::kReturnKeyEquivalent);
  return b;
}

std::shared_ptr<platform::Button> cancelButton(std::function<void()> action) {
  auto b = platform::Button::buttonWithTitle(platform::localizedString("Cancel"),
                                             [action = std::move(action)](platform::Control&) { action(); });
  b->setFrame({0, kButtonY, kButtonWidth, kButtonHeight});
  b->setKeyEquivalent(platform::kEscapeKeyEquivalent);
  return b;
}

std::shared_ptr<platform::TextField> label(const std::string& text, platform::Rect frame) {
  auto l = platform::TextField::labelWithString(text);
  l->setFrame(frame);
  return l;
}

std::shared_ptr<platform::TextField> wrappingLabel(platform::Rect frame) {
  auto l = platform::TextField::wrappingLabelWithString("");
  l->setFrame(frame);
  return l;
}

std::shared_ptr<platform::TextField> textField(platform::Rect frame) {
  auto f = platform::TextField::textFieldWithString("");
  f->setFrame(frame);
  return f;
}

std::shared_ptr<platform::SecureTextField> secureField(platform::Rect frame) { return platform::SecureTextField::create(frame); }

std::shared_ptr<platform::Button> checkbox(const std::string& title, platform::Rect frame) {
  auto c = platform::Button::checkboxWithTitle(title);
  c->setFrame(frame);
  return c;
}

void registerResource(const char* name, platform::WindowController::Builder builder) {
  // The first builder registered for a name stays and later ones are ignored, so a controller's
  // constructor can call this every time.
  if (!platform::WindowController::hasWindowResource(name))
    platform::WindowController::registerWindowResource(name, std::move(builder));
}

}  // namespace tamberlyn::prompt
