// One entry of a list of token certificates: the certificate icon, the display name and a
// second line naming the token, with the menu highlight under the pointer and a short blink
// when clicked before the entry's item is chosen. Main thread only.
//
//   auto view = CertificateMenuItemView::create(width, entry->displayName(), "SoftHSM v2");
//   item->setView(view);
//   view->enclosingMenuItem = item;
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/ImageView.hpp"
#include "platform/ui/TextField.hpp"
#include "platform/ui/View.hpp"

namespace platform {
class DispatchTimer;
class Image;
class MenuItem;
class TrackingArea;
}  // namespace platform

namespace tamberlyn {

class TamberlynMenuHighlightView;

class CertificateMenuItemView : public platform::View {
 public:
  static constexpr double rowHeight = 42;
  static constexpr std::chrono::milliseconds selectionAnimatePeriod{80};

  // A row of `width` points; an absent title reads "Unknown certificate".
  static std::shared_ptr<CertificateMenuItemView> create(double width, const std::optional<std::string>& title,
                                                         const std::string& subtitle);
  ~CertificateMenuItemView() override;

  std::string className() const override { return "CertificateMenuItemView"; }

  std::shared_ptr<platform::ImageView> iconImageView;
  std::shared_ptr<platform::TextField> titleLabel;
  std::shared_ptr<platform::TextField> subtitleLabel;
  double preferredWidth = 0;
  std::shared_ptr<platform::TrackingArea> trackingArea;
  bool isHighlighted = false;
  std::shared_ptr<TamberlynMenuHighlightView> highlightView;
  std::shared_ptr<platform::DispatchTimer> selectionAnimateTimer;
  int selectionAnimateStep = 0;
  // The item this view draws; our menu items do not tell their view which one that is.
  std::weak_ptr<platform::MenuItem> enclosingMenuItem;

  platform::Size intrinsicContentSize() const override { return {preferredWidth, rowHeight}; }
  bool acceptsFirstResponder() const override { return true; }
  // One area over the bounds in place of the last; runs again whenever the frame changes.
  void updateTrackingAreas();
  void mouseEntered(const platform::Event& e) override;
  void mouseDown(const platform::Event& e) override;
  void mouseExited(const platform::Event& e) override;
  void mouseUp(const platform::Event& e) override;
  std::string dumpAttributes() const override;

  // The certificate icon the rows show.
  static std::shared_ptr<platform::Image> certificateIcon();

 protected:
  explicit CertificateMenuItemView(double width);
  void frameDidChange(platform::Size oldSize) override;

 private:
  void refresh();
  void startSelectionAnimation();
  void selectionAnimateTick();
};

}  // namespace tamberlyn
