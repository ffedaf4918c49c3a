// A small warning icon beside a setting that weakens a connection; hovering over it shows the
// warning's text in a popover to its right. Each kind of warning is a subclass with its text.
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/ImageView.hpp"

namespace platform {
class Popover;
class TrackingArea;
}  // namespace platform

namespace tamberlyn {

class WarningIconView : public platform::ImageView {
 public:
  explicit WarningIconView(platform::Rect frame = {});
  ~WarningIconView() override;

  std::string className() const override { return "WarningIconView"; }

  // The popover's text; the generic icon has none.
  virtual std::string warningText() const { return {}; }

  // A fresh area over the current bounds in place of the old one.
  void updateTrackingAreas();
  void mouseEntered(const platform::Event& e) override;
  void mouseExited(const platform::Event& e) override;
  void showPopover();

  const std::shared_ptr<platform::TrackingArea>& trackingArea() const { return trackingArea_; }
  // The popover while the pointer is over the icon.
  const std::shared_ptr<platform::Popover>& popover() const { return popover_; }

  // The icon's image: the application's "editor_warning", as a template.
  static std::shared_ptr<platform::Image> warningImage();

 protected:
  void frameDidChange(platform::Size oldSize) override;

 private:
  std::shared_ptr<platform::TrackingArea> trackingArea_;
  std::shared_ptr<platform::Popover> popover_;
};

// Beside the OpenVPN compatibility pop-up: older protocol versions allow weak ciphers.
class CompatibilityWarningIconView : public WarningIconView {
 public:
  using WarningIconView::WarningIconView;
  std::string className() const override { return "CompatibilityWarningIconView"; }
  std::string warningText() const override;
};

}  // namespace tamberlyn
