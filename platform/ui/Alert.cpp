#include "platform/ui/Alert.hpp"

#include <algorithm>

#include "platform/ui/Image.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/TextField.hpp"

namespace platform {

namespace {

std::shared_ptr<Image>& sharedApplicationIcon() {
  static std::shared_ptr<Image> icon;
  return icon;
}

constexpr double kWidth = 420;
constexpr double kMargin = 20;
constexpr double kIconSize = 64;
constexpr double kTextX = kMargin + kIconSize + 16;
constexpr double kButtonHeight = 28;

}  // namespace

Alert::Alert() : suppression_(Button::checkboxWithTitle("Do not show this message again")) {}

Alert::~Alert() {
  if (window_) window_->orderOut();
}

std::shared_ptr<Image> Alert::icon() const { return icon_ ? icon_ : sharedApplicationIcon(); }

std::shared_ptr<Image> Alert::applicationIcon() { return sharedApplicationIcon(); }

void Alert::setApplicationIcon(std::shared_ptr<Image> icon) { sharedApplicationIcon() = std::move(icon); }

std::shared_ptr<Button> Alert::addButtonWithTitle(const std::string& title) {
  auto button = Button::buttonWithTitle(title);
  long response = ModalResponse::alertFirstButtonReturn + static_cast<long>(buttons_.size());
  button->setAction([response](Control&) { Application::shared().stopModal(response); });
  if (buttons_.empty())
    button->setKeyEquivalent(kReturnKeyEquivalent);
  else if (title == "Cancel")
    button->setKeyEquivalent(kEscapeKeyEquivalent);
  buttons_.push_back(button);
  return button;
}

void Alert::layout() {
  if (buttons_.empty()) addButtonWithTitle("OK");
  // Without an icon the text takes the icon's column too.
  const auto image = icon();
  const double textX = image ? kTextX : kMargin;
  double textWidth = kWidth - textX - kMargin;

  auto title = TextField::wrappingLabelWithString(messageText_);
  title->setFont(Font::boldSystemFont(13));
  title->setIdentifier("alert.message");
  Size titleSize = title->cellSizeForWidth(textWidth);
  auto info = TextField::wrappingLabelWithString(informativeText_);
  info->setFont(Font::systemFont(11));
  info->setIdentifier("alert.informative");
  Size infoSize = informativeText_.empty() ? Size{} : info->cellSizeForWidth(textWidth);
  Size accessorySize = accessory_ ? accessory_->frame().size : Size{};
  Size checkSize = showsSuppression_ ? suppression_->fittingSize() : Size{};

  // Heights from the top: title, informative text, accessory, checkbox, buttons.
  double height = kMargin + titleSize.height;
  if (!informativeText_.empty()) height += 8 + infoSize.height;
  if (accessory_) height += 12 + accessorySize.height;
  if (showsSuppression_) height += 12 + checkSize.height;
  height += 20 + kButtonHeight + kMargin;
  if (image) height = std::max(height, kMargin + kIconSize + 20 + kButtonHeight + kMargin);

  auto content = std::make_shared<View>(Rect(0, 0, kWidth, height));
  double y = height - kMargin;
  auto place = [&](const std::shared_ptr<View>& v, double x, Size s) {
    y -= s.height;
    v->setFrame({x, y, s.width, s.height});
    content->addSubview(v);
  };

  if (image) {
    auto iconView = ImageView::imageViewWithImage(image);
    iconView->setFrame({kMargin, height - kMargin - kIconSize, kIconSize, kIconSize});
    iconView->setIdentifier("alert.icon");
    content->addSubview(iconView);
  }
  place(title, textX, {textWidth, titleSize.height});
  if (!informativeText_.empty()) {
    y -= 8;
    place(info, textX, {textWidth, infoSize.height});
  }
  if (accessory_) {
    y -= 12;
    place(accessory_, textX, accessorySize);
  }
  if (showsSuppression_) {
    y -= 12;
    place(suppression_, textX, checkSize);
  }

  double x = kWidth - kMargin;
  for (auto& b : buttons_) {
    double w = std::max(80.0, b->fittingSize().width + 24);
    x -= w;
    b->setFrame({x, kMargin, w, kButtonHeight});
    content->addSubview(b);
    x -= 12;
  }

  if (!window_) {
    window_ = std::make_shared<Panel>(Rect(0, 0, kWidth, height), WindowStyleMask::titled);
    window_->setLevel(WindowLevel::modalPanel);
  }
  window_->setTitle(messageText_);
  window_->setContentSize({kWidth, height});
  window_->setContentView(content);
  content->makeFirstResponder(nullptr);
}

ModalRequest Alert::modalRequest() const {
  ModalRequest r;
  r.kind = ModalRequest::Kind::alert;
  r.title = messageText_;
  r.message = informativeText_;
  for (auto& b : buttons_) r.buttons.push_back(b->title());
  if (showsSuppression_) r.suppressionText = suppression_->title();
  r.icon = icon();
  return r;
}

long Alert::runModal() {
  layout();
  ModalRequest request = modalRequest();
  std::optional<ModalAnswer> scripted;
  long response = Application::shared().runModalForWindow(*window_, request, &scripted);
  // A script says how the checkbox ended, as a user would have left it.
  if (scripted && showsSuppression_)
    suppression_->setState(scripted->suppressionOn ? ControlState::on : ControlState::off);
  window_->orderOut();
  return response;
}

}  // namespace platform
