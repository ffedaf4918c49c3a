/*
 * Shows non-modal alerts with up to three buttons and routes each answer back to the code that
 * asked. A shared registry owns the controller while its alert is open; the controller fills a
 * window laid out by a registered builder, then fits it to its texts. A button click and a close
 * by identifier both run the controller's callback, which queues the caller's callback on the main
 * queue and clears itself. The registry's mutex guards just the list and is released before
 * windows are shown or closed.
 */
#include "Tamberlyn/Windows/AlertWindowController.hpp"

#include <algorithm>

#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Button.hpp"
#include "platform/ui/Screen.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

namespace {

constexpr double kGap = 13;
constexpr double kMinimumContentHeight = 150;
constexpr double kButtonPadding = 26;
constexpr double kMinimumButtonWidth = 100;
constexpr double kFallbackScreenHeight = 1024;

// The window's design; the sizing in the controller moves the texts and the first two buttons.
std::shared_ptr<platform::Window> buildAlertWindow(platform::WindowController& owner) {
  // The cast throws std::bad_cast unless the owner is already an AlertWindowController, so the
  // builder must run after the base constructor has finished; the fields it fills are not
  // constructed before that either.
  auto& c = dynamic_cast<AlertWindowController&>(owner);
  auto window = std::make_shared<platform::Window>(platform::Rect(0, 0, 420, 150), platform::WindowStyleMask::titled);
  auto& content = *window->contentView();
  auto wrapping = [](const platform::Font& font, platform::Rect frame) {
    auto field = platform::TextField::wrappingLabelWithString("");
    field->setFont(font);
    field->setFrame(frame);
    return field;
  };
  c.titleTextField = wrapping(platform::Font::boldSystemFont(13), {20, 107, 380, 17});
  c.messageTextField = wrapping(platform::Font::systemFont(11), {20, 57, 380, 37});
  auto button = [&c](platform::Rect frame) {
    // The handler refers to the controller itself, not to a local, so it stays valid after this
    // function returns, for as long as the controller lives.
    auto b = platform::Button::buttonWithTitle("", [&c](platform::Control& sender) { c.buttonAction(sender); });
    b->setFrame(frame);
    return b;
  };
  c.button1 = button({307, 13, 100, 28});
  c.button1->setKeyEquivalent(platform::kReturnKeyEquivalent);
  c.button2 = button({207, 13, 100, 28});
  c.button3 = button({20, 13, 100, 28});
  for (const std::shared_ptr<platform::View>& v : std::initializer_list<std::shared_ptr<platform::View>>{
           c.titleTextField, c.messageTextField, c.button1, c.button2, c.button3})
    content.addSubview(v);
  return window;
}

// Pads the button's fitting width and applies the minimum: 60 gives 86, raised to 100, while 90
// gives 116.
double buttonWidth(platform::Button& button) {
  return std::max(button.fittingSize().width + kButtonPadding, kMinimumButtonWidth);
}

}  // namespace

// The instance is never destroyed, so queued blocks that captured `this` can still reach it
// however late they run.
AlertWindow& AlertWindow::shared() {
  static AlertWindow* instance = new AlertWindow();
  return *instance;
}

void AlertWindow::show(const std::string& title, const std::string& message, const std::optional<std::string>& button1,
                       const std::optional<std::string>& button2, const std::optional<std::string>& button3,
                       const std::string& uuid, Callback callback) {
  auto controller = std::make_shared<AlertWindowController>(title, message, button1, button2, button3, uuid);
  {
    // The list holds the lasting reference to the controller; the local one ends with this
    // function.
    std::lock_guard lock(mutex_);
    activeWindows_.push_back(controller);
  }
  // Weak, because the controller stores the callback: a strong capture would make it own itself
  // and never be freed.
  std::weak_ptr<AlertWindowController> weak = controller;
  controller->callback = [this, weak, callback = std::move(callback)](AlertResponse response) {
    // Never inside the button action that answered.
    platform::DispatchQueue::main()->async([this, weak, callback, response] {
      // An empty callback is allowed, and the alert still leaves the list. The lock below fails
      // when close() has already dropped the last reference, and then nothing is left to remove.
      if (callback) callback(response);
      if (auto c = weak.lock()) remove(c.get());
    });
    // Answered once: a close queued before the delivery finds nothing left to answer. Callers
    // run a copy of this callback, so it may let go of itself.
    if (auto c = weak.lock()) c->callback = nullptr;
  };
  controller->showWindow();
}

void AlertWindow::close(const std::string& uuid) {
  platform::DispatchQueue::main()->async([this, uuid] {
    std::shared_ptr<AlertWindowController> found;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(activeWindows_.begin(), activeWindows_.end(),
                             [&](const auto& c) { return c->uuid == uuid; });
      if (it == activeWindows_.end()) return;
      found = *it;
    }
    found->close();
    // Null when a button has already answered; the alert is then closed and dropped from the list
    // without a second answer.
    if (auto callback = found->callback) callback(AlertResponse::closed);
    found->callback = nullptr;
    std::lock_guard lock(mutex_);
    // Searched again because the mutex was released in between, so the earlier iterator may no
    // longer be valid.
    auto it = std::find(activeWindows_.begin(), activeWindows_.end(), found);
    if (it != activeWindows_.end()) activeWindows_.erase(it);
  });
}

std::vector<std::shared_ptr<AlertWindowController>> AlertWindow::activeWindows() const {
  std::lock_guard lock(mutex_);
  return activeWindows_;
}

void AlertWindow::remove(const AlertWindowController* controller) {
  std::lock_guard lock(mutex_);
  // Matches by pointer, since two alerts may share an identifier; a controller already erased is
  // simply not found.
  std::erase_if(activeWindows_, [&](const auto& c) { return c.get() == controller; });
}

// The comma expression registers the builder before the base constructor receives the resource
// name.
AlertWindowController::AlertWindowController(const std::string& title, const std::string& message,
                                             const std::optional<std::string>& button1Title,
                                             const std::optional<std::string>& button2Title,
                                             const std::optional<std::string>& button3Title, const std::string& uuid)
    : WindowController((prompt::registerResource(windowResourceName, buildAlertWindow), windowResourceName)), uuid(uuid) {
  const auto& w = window();
  if (w) w->setTitle("Tamberlyn");
  if (titleTextField) titleTextField->setStringValue(title);
  if (messageTextField) messageTextField->setStringValue(message);
  if (button1) button1->setTitle(button1Title.value_or(platform::localizedString("OK")));
  const std::pair<std::shared_ptr<platform::Button>*, const std::optional<std::string>*> others[] = {
      {&button2, &button2Title}, {&button3, &button3Title}};
  // A button without a title stays in the window, hidden and disabled; an empty string still
  // counts as a title.
  for (auto [button, buttonTitle] : others) {
    if (!*button) continue;
    if (*buttonTitle) {
      (*button)->setTitle(**buttonTitle);
    } else {
      (*button)->setHidden(true);
      (*button)->setEnabled(false);
    }
  }
  // Comes last, since it measures the texts and button titles set above.
  sizeToText();
}

void AlertWindowController::sizeToText() {
  const auto& w = window();
  if (!w || !w->contentView() || !titleTextField || !messageTextField || !button1) return;
  auto& content = *w->contentView();
  auto screen = platform::Screen::mainScreen();
  const double H = screen ? screen->visibleFrame.height() : kFallbackScreenHeight;
  platform::Rect frame = content.frame();
  content.setFrame({frame.origin, {frame.width(), H}});

  const double b = button1->frame().height();
  auto fitHeight = [H](platform::TextField& field) {
    platform::Rect f = field.frame();
    const double height = std::min(field.cellSizeForWidth(f.width()).height, H);
    field.setFrame({f.origin, {f.width(), height}});
    return height;
  };
  const double m = fitHeight(*messageTextField);
  const double t = fitHeight(*titleTextField);
  // Adds up the column from the bottom: gap, buttons, gap, message, gap, title, gap. With 28-point
  // buttons, a 100-point message and a 17-point title that is 197; a 37-point message gives 134,
  // raised to 150.
  const double C = std::max(b + kGap + kGap + m + kGap + t + kGap, kMinimumContentHeight);
  frame = content.frame();
  content.setFrame({frame.origin, {frame.width(), C}});
  platform::Rect tf = titleTextField->frame();
  // The origin is at the bottom left, so texts are placed downwards from the top edge. At height
  // 197 the title starts at 197 - 13 - 17 = 167 and the message at 167 - 13 - 100 = 54, one gap
  // above the buttons' top at 41.
  titleTextField->setFrameOrigin({tf.minX(), C - kGap - t});
  platform::Rect mf = messageTextField->frame();
  messageTextField->setFrameOrigin({mf.minX(), titleTextField->frame().minY() - kGap - m});
  w->setContentSize(content.frame().size);

  const double W = content.frame().width();
  const double width1 = buttonWidth(*button1);
  // The first button is anchored to the right edge and the second directly to its left; the third
  // keeps its left edge and grows rightwards. At width 420 and minimum widths the first two start
  // at 307 and 207.
  button1->setFrame({W - kGap - width1, kGap, width1, button1->frame().height()});
  if (button2) {
    const double width2 = buttonWidth(*button2);
    button2->setFrame({button1->frame().minX() - width2, kGap, width2, button2->frame().height()});
  }
  if (button3) {
    const double width3 = buttonWidth(*button3);
    button3->setFrame({button3->frame().minX(), kGap, width3, button3->frame().height()});
  }
  w->center();
}

void AlertWindowController::windowDidLoad() { floatWindowToFront(*window()); }

void AlertWindowController::buttonAction(platform::Control& sender) {
  // Keeps the controller alive to the end of this call, even if closing or answering drops the
  // other references. It must be owned by a shared_ptr, as in show().
  auto keep = shared_from_this();
  AlertWindow::AlertResponse response = AlertWindow::AlertResponse::firstButton;
  if (&sender == button2.get())
    response = AlertWindow::AlertResponse::secondButton;
  else if (&sender == button3.get())
    response = AlertWindow::AlertResponse::thirdButton;
  close();
  if (auto c = callback) c(response);
}

}  // namespace tamberlyn
