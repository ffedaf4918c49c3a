// The small views every status-menu row is made of: the single-line label, the row icon and the
// highlight behind the row. The status menu's rows and the certificate chooser's are made of them.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/ImageView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/VisualEffectView.hpp"

namespace tamberlyn {

// The label's cell: it centres its one line of text vertically in the row. (Our text fields are
// their own cells, so the cell is the field.)
class ConnectionMenuTextFieldCell : public platform::TextField {
 public:
  using TextField::TextField;
  std::string className() const override { return "ConnectionMenuTextFieldCell"; }
  platform::Rect drawingRectForBounds(const platform::Rect& bounds) const override;
};

// A non-editable single-line label in the menu-bar font, the width following the row.
std::shared_ptr<platform::TextField> makeMenuLabel(const std::string& text, const platform::Rect& frame);

// The row icon: dimmed while disabled, and while highlighted the alternate image (if any),
// tinted white.
class TamberlynMenuItemIcon : public platform::ImageView {
 public:
  TamberlynMenuItemIcon(std::shared_ptr<platform::Image> normalImage, std::shared_ptr<platform::Image> darkImage,
                        const platform::Rect& frame);
  std::string className() const override { return "TamberlynMenuItemIcon"; }

  std::shared_ptr<platform::Image> normalImage;
  std::shared_ptr<platform::Image> darkImage;
  bool isSFSymbol = false;

  void setEnabled(bool enabled) override;
  void setHighlighted(bool highlighted) override;
  std::string dumpAttributes() const override;
};

// A row whose colours follow its highlight: the highlight view refreshes the row it lies in.
class MenuRowColoring {
 public:
  virtual ~MenuRowColoring() = default;
  virtual void updateColors() = 0;
};

// The selection behind a row: the strong selection material, or the paler one for a row whose
// submenu holds the pointer.
class TamberlynMenuHighlightView : public platform::VisualEffectView {
 public:
  enum class Mode { highlight = 0, selection = 1 };

  explicit TamberlynMenuHighlightView(const platform::Rect& frame);
  std::string className() const override { return "TamberlynMenuHighlightView"; }

  Mode mode() const { return mode_; }
  // A change of mode switches the material and refreshes the colours of the row it lies in.
  void setMode(Mode mode);
  std::string dumpAttributes() const override;

 private:
  Mode mode_ = Mode::highlight;
};

}  // namespace tamberlyn
