// The translucent material behind menus and rows. There is no blur behind our windows; a
// material becomes a flat translucent fill chosen by material, emphasis and appearance.
#pragma once

#include <memory>

#include "platform/ui/View.hpp"

namespace platform {

namespace detail {
struct KeptFill;
}

namespace Material {
inline constexpr int titlebar = 3;
inline constexpr int selection = 4;
inline constexpr int menu = 5;
inline constexpr int popover = 6;
inline constexpr int sidebar = 7;
inline constexpr int headerView = 10;
inline constexpr int sheet = 11;
inline constexpr int windowBackground = 12;
inline constexpr int hudWindow = 13;
inline constexpr int contentBackground = 18;
inline constexpr int underWindowBackground = 21;
// The paler selection the menus use for a row whose submenu is open.
inline constexpr int paleSelection = 24;
}  // namespace Material

enum class BlendingMode { behindWindow = 0, withinWindow = 1 };
enum class VisualEffectState { followsWindowActiveState = 0, active = 1, inactive = 2 };

class VisualEffectView : public View {
 public:
  using View::View;
  std::string className() const override { return "VisualEffectView"; }

  int material() const { return material_; }
  void setMaterial(int m) { material_ = m, setNeedsDisplay(); }
  BlendingMode blendingMode() const { return blending_; }
  void setBlendingMode(BlendingMode b) { blending_ = b; }
  VisualEffectState state() const { return state_; }
  void setState(VisualEffectState s) { state_ = s; }
  bool isEmphasized() const { return emphasized_; }
  void setEmphasized(bool e) { emphasized_ = e, setNeedsDisplay(); }

  // The flat colour the material draws with, in `appearance`.
  Color fillColor(const Appearance& appearance) const;

  void draw(GraphicsContext& context, const Rect& dirtyRect) override;
  std::string dumpAttributes() const override;

 private:
  int material_ = Material::windowBackground;
  BlendingMode blending_ = BlendingMode::behindWindow;
  VisualEffectState state_ = VisualEffectState::followsWindowActiveState;
  bool emphasized_ = false;
  std::shared_ptr<detail::KeptFill> keptFill_;  // a tall panel's fill's bands
};

}  // namespace platform
