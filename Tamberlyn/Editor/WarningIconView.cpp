/*
 * Shows an icon whose popover lives only while the pointer is over it. Tracking areas laid over
 * the bounds deliver the enter and exit events: entering builds the popover from the virtual
 * warningText() and shows it, leaving closes and drops it. A frame change replaces the tracking
 * area, and destruction closes a popover that is still open.
 */
#include "Tamberlyn/Editor/WarningIconView.hpp"

#include <algorithm>

#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Popover.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/TrackingArea.hpp"

namespace tamberlyn {

using platform::Rect;
using platform::TrackingArea;
namespace Options = platform::TrackingAreaOptions;

namespace {
constexpr double margin = 12;
constexpr double maximumTextWidth = 256;
constexpr double maximumTextHeight = 876;
}  // namespace

std::shared_ptr<platform::Image> WarningIconView::warningImage() {
  auto image = platform::Image::named("editor_warning");
  if (image) image->setTemplate(true);
  return image;
}

WarningIconView::WarningIconView(Rect frame) : ImageView(frame) {
  setImage(warningImage());
  setAlphaValue(1.0);
  // The area reports hovering even when the window is not the active one.
  trackingArea_ = std::make_shared<TrackingArea>(bounds(), Options::mouseEnteredAndExited | Options::activeAlways);
  addTrackingArea(trackingArea_);
}

WarningIconView::~WarningIconView() {
  if (popover_) popover_->close();
}

// A tracking area keeps the rectangle it was made with, so a resized view needs a new one. The old
// area goes first, or one crossing of the pointer could be reported twice.
void WarningIconView::updateTrackingAreas() {
  if (trackingArea_) removeTrackingArea(trackingArea_.get());
  trackingArea_ = std::make_shared<TrackingArea>(bounds(), Options::mouseEnteredAndExited | Options::activeAlways);
  addTrackingArea(trackingArea_);
}

void WarningIconView::frameDidChange(platform::Size oldSize) {
  ImageView::frameDidChange(oldSize);
  updateTrackingAreas();
}

void WarningIconView::mouseEntered(const platform::Event& e) {
  ImageView::mouseEntered(e);
  showPopover();
}

void WarningIconView::mouseExited(const platform::Event& e) {
  ImageView::mouseExited(e);
  if (popover_) popover_->close();
  // Dropping the popover makes the next entry build a new one with the text of that moment.
  popover_.reset();
}

void WarningIconView::showPopover() {
  if (!popover_) {
    // This frame is only a start; the fitting size measured below replaces it.
    auto field = std::make_shared<platform::TextField>(Rect(margin, margin, 280, 900));
    field->setStringValue(warningText());
    field->setFont(platform::Font::systemFont(12));
    field->setBezeled(false);
    field->setDrawsBackground(false);
    field->setEditable(false);
    field->setSelectable(false);
    field->setAlignment(platform::TextAlignment::left);
    field->setAutoresizingMask(platform::Autoresizing::widthSizable);
    field->setUsesSingleLineMode(false);
    field->setMaximumNumberOfLines(0);
    field->setLineBreakMode(platform::LineBreakMode::byWordWrapping);
    field->setPreferredMaxLayoutWidth(maximumTextWidth);
    const platform::Size fitting = field->fittingSize();
    // Holds the text between 0 and the maximum each way: a fitting size of 300 by 40 becomes 256
    // by 40.
    field->setFrame({margin, margin, std::min(std::max(fitting.width, 0.0), maximumTextWidth),
                     std::min(std::max(fitting.height, 0.0), maximumTextHeight)});

    const Rect text = field->frame();
    // maxY() already includes the margin on one side, so only one more is added. Text of 256 by 40
    // gives a container of 280 by 64.
    auto container = std::make_shared<platform::View>(Rect(0, 0, text.width() + 2 * margin, text.maxY() + margin));
    container->addSubview(field);

    popover_ = platform::Popover::create();
    popover_->setContentView(container);
    popover_->setContentSize(container->frame().size);
    popover_->setBehavior(platform::PopoverBehavior::transient);
    popover_->setAnimates(true);
  }
  // Only a view on screen has somewhere to point the popover from.
  if (window()) popover_->showRelativeToRect(bounds(), *this, platform::RectEdge::maxX);
}

std::string CompatibilityWarningIconView::warningText() const {
  return platform::localizedString(
      "Support for legacy versions of OpenVPN may enable the use of encryption ciphers and protocols that are no "
      "longer considered secure. Updating the server to the latest OpenVPN version is recommended.");
}

}  // namespace tamberlyn
