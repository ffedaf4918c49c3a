/*
 * Paints the view as one flat fill over its bounds, in a colour picked from material, emphasis and
 * appearance at each draw.
 */
#include "platform/ui/VisualEffectView.hpp"

#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/ViewSnapshot.hpp"

namespace platform {

Color VisualEffectView::fillColor(const Appearance& appearance) const {
  bool dark = appearance.isDark();
  switch (material_) {
    case Material::selection:
      if (emphasized_) return Color::controlAccentColor();
      return dark ? Color::white(1, 0.15) : Color::blackColor().withAlphaComponent(0.1);
    case Material::paleSelection:
      return dark ? Color::white(1, 0.1) : Color::blackColor().withAlphaComponent(0.07);
    default: break;
  }
  // Reached only by materials without a case above, so the two selections keep their translucent
  // colours under increased contrast, while the others turn opaque.
  if (appearance.increaseContrast) return dark ? Color::white(0.12, 1) : Color::white(0.97, 1);
  return dark ? Color::white(0.16, 0.85) : Color::white(0.96, 0.85);
}

void VisualEffectView::draw(GraphicsContext& context, const Rect&) {
  // Made at the first draw and held by the view, so fillRect gets the same store each time.
  if (!keptFill_) keptFill_ = std::make_shared<detail::KeptFill>();
  context.fillRect(bounds(), fillColor(context.appearance()), keptFill_.get());
}

std::string VisualEffectView::dumpAttributes() const {
  return " material=" + std::to_string(material_) + (emphasized_ ? " emphasized" : "");
}

}  // namespace platform
