#include "Tamberlyn/Windows/CertificateMenuItemView.hpp"

#include "Tamberlyn/Shell/MenuRowViews.hpp"
#include "Tamberlyn/Shell/TamberlynMenuMetrics.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/ui/BezierPath.hpp"
#include "platform/ui/Font.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/TrackingArea.hpp"

namespace tamberlyn {

using platform::Color;
using platform::Rect;

namespace {

constexpr double kIconLeading = 12;
constexpr double kIconSide = 26;
constexpr double kTextSpacing = 8;
constexpr double kVerticalInset = 5;
constexpr double kLineSpacing = 1;

std::shared_ptr<platform::TextField> rowLabel(const std::string& text, const platform::Font& font) {
  auto label = platform::TextField::labelWithString(text);
  label->setFont(font);
  label->setLineBreakMode(platform::LineBreakMode::byTruncatingTail);
  label->setUsesSingleLineMode(true);
  label->setMaximumNumberOfLines(1);
  label->setAutoresizingMask(platform::Autoresizing::widthSizable);
  return label;
}

// A sheet with a seal: what stands for a certificate where the system has no icon for one.
std::shared_ptr<platform::Image> drawnCertificateIcon() {
  auto image = platform::Image::withSize({32, 32}, false, [](platform::GraphicsContext& c, const Rect& r) {
    const double u = r.width() / 32;
    Rect sheet{r.x() + 3 * u, r.y() + 5 * u, 26 * u, 22 * u};
    auto paper = platform::BezierPath::roundedRect(sheet, 2 * u, 2 * u);
    c.setFillColor(Color::rgba(0.98, 0.97, 0.93));
    paper.fill(c);
    c.setStrokeColor(Color::rgba(0.55, 0.5, 0.4));
    paper.setLineWidth(u);
    paper.stroke(c);
    c.setStrokeColor(Color::rgba(0.6, 0.6, 0.6));
    for (double y : {22.0, 18.0, 14.0}) {
      platform::BezierPath line;
      line.moveTo({r.x() + 7 * u, r.y() + y * u});
      line.lineTo({r.x() + (y == 14.0 ? 15 : 25) * u, r.y() + y * u});
      line.setLineWidth(1.2 * u);
      line.stroke(c);
    }
    c.setFillColor(Color::rgba(0.8, 0.2, 0.15));
    platform::BezierPath::oval({r.x() + 17 * u, r.y() + 2 * u, 9 * u, 9 * u}).fill(c);
    return true;
  });
  return image;
}

}  // namespace

std::shared_ptr<platform::Image> CertificateMenuItemView::certificateIcon() {
  // The system's certificate artwork when the application ships it, else a drawn one in place
  // of the icon of the PKCS#12 type.
  if (auto named = platform::Image::named("CertLargePersonal")) return named;
  static const auto drawn = drawnCertificateIcon();
  return drawn;
}

CertificateMenuItemView::CertificateMenuItemView(double width) : View(Rect(0, 0, width, rowHeight)) {}

CertificateMenuItemView::~CertificateMenuItemView() {
  if (selectionAnimateTimer) selectionAnimateTimer->cancel();
}

std::shared_ptr<CertificateMenuItemView> CertificateMenuItemView::create(double width,
                                                                         const std::optional<std::string>& title,
                                                                         const std::string& subtitle) {
  std::shared_ptr<CertificateMenuItemView> row(new CertificateMenuItemView(width));
  row->preferredWidth = width;

  row->iconImageView = std::make_shared<platform::ImageView>(
      Rect(kIconLeading, (rowHeight - kIconSide) / 2, kIconSide, kIconSide));
  row->iconImageView->setImage(certificateIcon());
  row->iconImageView->setImageScaling(platform::ImageScaling::proportionallyUpOrDown);
  row->iconImageView->setImageAlignment(platform::ImageAlignment::center);
  row->iconImageView->setWantsLayer(true);

  row->titleLabel = rowLabel(title.value_or("Unknown certificate"), platform::Font::menuFont(0));
  row->subtitleLabel = rowLabel(subtitle, platform::Font::menuFont(platform::Font::smallSystemFontSize()));
  // Title under the top inset, subtitle on the bottom inset, one point between them; the title
  // takes what the subtitle's line leaves.
  const double textX = kIconLeading + kIconSide + kTextSpacing;
  const double textWidth = std::max(0.0, width - textX - kTextSpacing);
  const double subtitleHeight = row->subtitleLabel->intrinsicContentSize().height;
  row->subtitleLabel->setFrame({textX, kVerticalInset, textWidth, subtitleHeight});
  const double titleY = kVerticalInset + subtitleHeight + kLineSpacing;
  row->titleLabel->setFrame({textX, titleY, textWidth, std::max(0.0, rowHeight - kVerticalInset - titleY)});

  // Behind everything, inset 5 points at both sides with rounded corners.
  row->highlightView = std::make_shared<TamberlynMenuHighlightView>(row->bounds());
  row->highlightView->setWantsLayer(true);
  row->highlightView->layer().masksToBounds = true;
  row->highlightView->layer().mask =
      platform::LayerMask{Rect(5, 0, width - 10, rowHeight), isGlassMenu() ? 7.0 : 4.0,
                          platform::Autoresizing::widthSizable | platform::Autoresizing::heightSizable};
  row->addSubview(row->highlightView);

  row->addSubview(row->iconImageView);
  row->addSubview(row->titleLabel);
  row->addSubview(row->subtitleLabel);
  row->updateTrackingAreas();
  row->refresh();
  return row;
}

void CertificateMenuItemView::frameDidChange(platform::Size oldSize) {
  View::frameDidChange(oldSize);
  updateTrackingAreas();
}

void CertificateMenuItemView::updateTrackingAreas() {
  if (trackingArea) removeTrackingArea(trackingArea.get());
  using namespace platform::TrackingAreaOptions;
  trackingArea = std::make_shared<platform::TrackingArea>(bounds(), mouseEnteredAndExited | activeAlways | inVisibleRect,
                                                          shared_from_this());
  addTrackingArea(trackingArea);
}

void CertificateMenuItemView::refresh() {
  setNeedsDisplay();
  if (highlightView) highlightView->setHidden(!isHighlighted);
  if (isHighlighted) {
    titleLabel->setTextColor(Color::selectedMenuItemTextColor());
    subtitleLabel->setTextColor(Color::selectedMenuItemTextColor());
  } else {
    titleLabel->setTextColor(Color::labelColor());
    subtitleLabel->setTextColor(Color::secondaryLabelColor());
  }
}

void CertificateMenuItemView::mouseEntered(const platform::Event&) {
  isHighlighted = true;
  refresh();
}

void CertificateMenuItemView::mouseDown(const platform::Event&) {
  isHighlighted = true;
  refresh();
}

void CertificateMenuItemView::mouseExited(const platform::Event&) {
  isHighlighted = false;
  refresh();
}

void CertificateMenuItemView::mouseUp(const platform::Event& e) {
  const platform::Point at = convertPoint(e.locationInWindow, nullptr);
  if (!bounds().contains(at)) {
    isHighlighted = false;
    refresh();
    return;
  }
  startSelectionAnimation();
}

void CertificateMenuItemView::startSelectionAnimation() {
  if (selectionAnimateTimer) selectionAnimateTimer->cancel();
  selectionAnimateStep = 0;
  std::weak_ptr<View> weak = shared_from_this();
  selectionAnimateTimer = platform::DispatchTimer::create(platform::DispatchQueue::main(), [weak] {
    if (auto row = std::static_pointer_cast<CertificateMenuItemView>(weak.lock())) row->selectionAnimateTick();
  });
  selectionAnimateTimer->schedule(std::chrono::nanoseconds(0), selectionAnimatePeriod);
}

void CertificateMenuItemView::selectionAnimateTick() {
  if (selectionAnimateStep == 0) {
    isHighlighted = false;
    refresh();
  } else if (selectionAnimateStep == 1) {
    isHighlighted = true;
    refresh();
  } else {
    if (selectionAnimateTimer) selectionAnimateTimer->cancel();
    selectionAnimateTimer.reset();
    isHighlighted = false;
    refresh();
    if (auto item = enclosingMenuItem.lock()) {
      if (auto* menu = item->menu()) menu->cancelTracking();
      if (item->hasAction()) item->performAction();
    }
  }
  ++selectionAnimateStep;
}

std::string CertificateMenuItemView::dumpAttributes() const {
  return std::string(" width=") + std::to_string(static_cast<int>(preferredWidth)) +
         (isHighlighted ? " highlighted" : "");
}

}  // namespace tamberlyn
