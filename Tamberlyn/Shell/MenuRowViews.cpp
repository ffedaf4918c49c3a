/*
 * Draws the parts of a menu row and keeps their look in step with the row's state. Icon and
 * highlight view change their own image, tint or material when their state is set. The highlight
 * view also tells its superview to recolour, if that is a MenuRowColoring, so it must lie directly
 * in the row.
 */
#include "Tamberlyn/Shell/MenuRowViews.hpp"

#include <cmath>

#include "platform/ui/Font.hpp"

namespace tamberlyn {

using platform::Color;
using platform::Rect;

Rect ConnectionMenuTextFieldCell::drawingRectForBounds(const Rect& b) const {
  // For a row 22 high and a line of 17 this gives 11 - 8.5 - 1 = 1.5, rounded to 2: the band
  // starts at 2 when flipped and at -2 when not. The size stays that of the bounds; only the
  // origin moves.
  double lineHeight = font().defaultLineHeight();
  // From the top edge, as in a flipped field.
  double fromTop = platform::roundHalfAwayFromZero(b.height() * 0.5 - lineHeight * 0.5 - 1);
  // Our fields run y-up: the same band measured from the bottom.
  double y = isFlipped() ? fromTop : -fromTop;
  return TextField::drawingRectForBounds(Rect(0, y, b.width(), b.height()));
}

std::shared_ptr<platform::TextField> makeMenuLabel(const std::string& text, const Rect& frame) {
  auto label = std::make_shared<ConnectionMenuTextFieldCell>(frame);
  label->setStringValue(text);
  label->setFont(platform::Font::menuBarFont(0));
  label->setBezeled(false);
  label->setDrawsBackground(false);
  label->setEditable(false);
  label->setSelectable(false);
  label->setUsesSingleLineMode(true);
  label->setAutoresizingMask(platform::Autoresizing::widthSizable);
  label->setTextColor(Color::labelColor());
  return label;
}

TamberlynMenuItemIcon::TamberlynMenuItemIcon(std::shared_ptr<platform::Image> normal,
                                             std::shared_ptr<platform::Image> dark, const Rect& frame)
    : ImageView(frame), normalImage(std::move(normal)), darkImage(std::move(dark)) {
  setContentTintColor(Color::labelColor());
  setImageAlignment(platform::ImageAlignment::left);
  setImageScaling(platform::ImageScaling::none);
}

void TamberlynMenuItemIcon::setEnabled(bool enabled) {
  setAlphaValue(enabled ? 1.0 : 0.5);
  ImageView::setEnabled(enabled);
  setNeedsDisplay();
}

void TamberlynMenuItemIcon::setHighlighted(bool highlighted) {
  if (highlighted) {
    // Without an alternate image the current one stays and only the tint changes.
    if (darkImage) setImage(darkImage);
    setContentTintColor(Color::whiteColor());
  } else {
    setImage(normalImage);
    setContentTintColor(Color::labelColor());
  }
  ImageView::setHighlighted(highlighted);
  setNeedsDisplay();
}

std::string TamberlynMenuItemIcon::dumpAttributes() const {
  std::string s = ImageView::dumpAttributes();
  if (isHighlighted()) s += " highlighted";
  if (isSFSymbol) s += " symbol";
  return s;
}

TamberlynMenuHighlightView::TamberlynMenuHighlightView(const Rect& frame) : VisualEffectView(frame) {
  // Starts hidden, with material and emphasis matching the initial Mode::highlight, because
  // setMode() does nothing when the mode is unchanged.
  setHidden(true);
  setAutoresizingMask(platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable);
  setMaterial(platform::Material::selection);
  setBlendingMode(platform::BlendingMode::behindWindow);
  setState(platform::VisualEffectState::active);
  setEmphasized(true);
}

void TamberlynMenuHighlightView::setMode(Mode mode) {
  Mode old = mode_;
  mode_ = mode;
  if (old == mode) return;
  setEmphasized(mode == Mode::highlight);
  setMaterial(mode == Mode::highlight ? platform::Material::selection : platform::Material::paleSelection);
  // Runs last, so a row that asks for mode() while recolouring gets the new value.
  if (auto* row = dynamic_cast<MenuRowColoring*>(superview())) row->updateColors();
}

std::string TamberlynMenuHighlightView::dumpAttributes() const {
  return VisualEffectView::dumpAttributes() + (mode_ == Mode::selection ? " mode=selection" : " mode=highlight");
}

}  // namespace tamberlyn
