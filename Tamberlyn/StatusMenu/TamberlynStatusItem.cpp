/*
 * Puts an icon and a click-taking view on a system status button and opens or closes the menu from
 * there. A mouse press and the system's own opening of the placeholder menu both end in openMenu,
 * which ignores requests while the menu is visible or fading. The menu is handed this object when
 * shown, and reports back through startUpdateTimer and menuDidClose. Connection changes choose the
 * icon, with a timer stepping the shared bundle's animation while connecting. Queued blocks and
 * the animation timer hold weak references, so they do not keep the item alive.
 */
#include "Tamberlyn/StatusMenu/TamberlynStatusItem.hpp"

#include <chrono>
#include <sstream>

#include "Tamberlyn/StatusMenu/MenuObject.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "Tamberlyn/Shell/TamberlynMenuMetrics.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/GraphicsContext.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/StatusItem.hpp"
#include "platform/ui/Window.hpp"

namespace tamberlyn {

namespace {
// Within the window's own rectangle made one point taller, in window coordinates.
bool insideItemWindow(platform::Point p, platform::Size window) {
  // The edges count as inside. In a window 24 high, y 25 is still inside and 25.5 is not.
  return p.x >= 0 && p.y >= 0 && p.x <= window.width && p.y <= window.height + 1;
}
}  // namespace

void TamberlynIconLayerView::draw(platform::GraphicsContext& context, const platform::Rect& dirtyRect) {
  platform::View::draw(context, dirtyRect);
  if (!image) return;
  const platform::Size size = image->size();
  // Centres the icon at its own size without scaling: an 18 by 18 image in 30 by 24 bounds lands
  // at (6, 3). A larger one gets negative offsets and overhangs evenly.
  const platform::Rect b = bounds();
  // The status area has no inactive or mirrored copies here, so the icon is always opaque.
  context.drawImage(*image, {b.width() / 2 - size.width / 2, b.height() / 2 - size.height / 2, size.width, size.height}, 1.0);
}

std::string TamberlynIconLayerView::dumpAttributes() const {
  return platform::View::dumpAttributes() + (image ? " image" : " no-image");
}

TamberlynStatusItem::TamberlynStatusItem(platform::Rect frame) : platform::View(frame) {}

TamberlynStatusItem::~TamberlynStatusItem() {
  // Covers an item destroyed without removeFromStatusBar.
  if (iconAnimationTimer) iconAnimationTimer->cancel();
  if (updateTimer) updateTimer->cancel();
}

void TamberlynStatusItem::removeFromStatusBar() {
  if (iconAnimationTimer) iconAnimationTimer->cancel();
  if (updateTimer) updateTimer->cancel();
  // The button's view list may hold the last reference to this view; this one keeps the members
  // usable after removeFromSuperview.
  auto keep = shared_from_this();
  iconLayer->removeFromSuperview();
  removeFromSuperview();
  if (statusItem) statusItem->setMenu(nullptr);
  // From here on updateIcon returns at once, so a late state or appearance change does nothing to
  // the button.
  statusItem.reset();
}

std::weak_ptr<TamberlynStatusItem> TamberlynStatusItem::weakSelf() {
  // Needs an owning shared_ptr, so it must not be called from the constructor or destructor.
  return std::static_pointer_cast<TamberlynStatusItem>(shared_from_this());
}

std::shared_ptr<TamberlynStatusItem> TamberlynStatusItem::create(std::shared_ptr<TamberlynMenu> menu,
                                                                 std::shared_ptr<TamberlynMenuIconBundle> iconBundle) {
  const double h = platform::StatusBar::system().thickness();
  std::shared_ptr<TamberlynStatusItem> item(new TamberlynStatusItem({0, 0, width, h}));
  item->iconLayer = std::make_shared<TamberlynIconLayerView>(platform::Rect{0, 0, width, h});
  item->iconBundle = std::move(iconBundle);
  // Comes before the first updateIcon, so that the bundle knows the appearance when it is asked
  // for images.
  item->updateDarkMode();
  item->tamberlynMenu = std::move(menu);
  item->statusItem = platform::StatusBar::system().statusItemWithLength(width);
  const auto& button = item->statusItem->button();
  button->addSubview(item->iconLayer);
  button->addSubview(item);  // on top, so that it takes the clicks
  // Only possible once statusItem is set, since updateIcon returns early without it.
  item->updateIcon();
  auto placeholder = platform::Menu::create("Tamberlyn");
  // The item owns the status item, which is given this menu; a strong reference in the callback
  // would close a cycle and keep them all alive.
  std::weak_ptr<TamberlynStatusItem> weak = item;
  placeholder->delegate().menuWillOpen = [weak](platform::Menu& m) {
    if (auto self = weak.lock()) self->menuWillOpen(m);
  };
  item->statusItem->setMenu(placeholder);
  if (isGlassMenu()) {
    item->statusItem->setBehavior(4);  // removing the item ends the application
    item->statusItem->setVisible(true);
  }
  return item;
}

void TamberlynStatusItem::updateIcon() {
  if (!statusItem) return;
  // Trays that draw theme icons in their own colours show the state's, and the state in words.
  const char* state = connectionsState == connected      ? "Connected"
                      : connectionsState == disconnected ? "Disconnected"
                                                         : "Connecting";
  // Any state other than connected or disconnected counts as connecting, here and in the choice of
  // images below.
  statusItem->setIconName(connectionsState == connected      ? "network-vpn-symbolic"
                          : connectionsState == disconnected ? "network-vpn-disconnected-symbolic"
                                                             : "network-vpn-acquiring-symbolic");
  statusItem->setToolTip("Tamberlyn: " + platform::localizedString(state));
  // The icon name and tooltip are already set, so they work without a bundle.
  if (!iconBundle) return;
  TamberlynMenuIconBundle::IconPair pair;
  if (connectionsState == connected)
    pair = iconBundle->connectedImages();
  else if (connectionsState == disconnected)
    pair = iconBundle->disconnectedImages();
  else
    pair = iconBundle->animationImages(iconBundle->animationStep);
  statusItem->button()->setImage(pair.templateImage);
  // The template image belongs to the button and the colour image to the layer view on top of it;
  // both are replaced together so they show the same state.
  iconLayer->image = pair.colorImage;
  statusItem->button()->setNeedsDisplay();
  iconLayer->setNeedsDisplay();
  statusItem->changed();
}

void TamberlynStatusItem::updateDarkMode() {
  if (!iconBundle) return;
  auto match = effectiveAppearance().bestMatch({platform::AppearanceName::aqua, platform::AppearanceName::darkAqua});
  iconBundle->darkMode = match == platform::AppearanceName::darkAqua;
}

void TamberlynStatusItem::viewDidChangeEffectiveAppearance() {
  platform::View::viewDidChangeEffectiveAppearance();
  // The flag must change first, because updateIcon takes its images from the bundle.
  updateDarkMode();
  updateIcon();
}

void TamberlynStatusItem::connectionsStateChanged() {
  // An unchanged state leaves a running animation alone. This method reads both states but writes
  // neither.
  if (connectionsState == previousConnectionsState) return;
  if (connectionsState != connecting) {
    if (iconAnimationTimer) iconAnimationTimer->cancel();
    iconAnimationTimer.reset();
    // The next connecting phase then starts from the beginning of the animation instead of where
    // this one stopped.
    if (iconBundle) iconBundle->animationStep = 0;
    updateIcon();
    return;
  }
  // At least one frame, which also keeps the division below from dividing by zero. Three frames
  // give an interval of 333 ms, none or one gives 1000 ms.
  const int frames = iconBundle ? std::max(iconBundle->animationCount, 1) : 1;
  auto weak = weakSelf();
  auto timer = platform::DispatchTimer::create(platform::DispatchQueue::main(), [weak] {
    if (auto self = weak.lock()) self->advanceAnimation();
  });
  // The replaced timer is cancelled first, so that two timers never advance the same step.
  if (iconAnimationTimer) iconAnimationTimer->cancel();
  iconAnimationTimer = timer;
  // The first tick has no delay, so the connecting icon appears at once, already advanced by one
  // step.
  timer->schedule(std::chrono::nanoseconds(0), std::chrono::milliseconds(1000 / frames));
}

void TamberlynStatusItem::advanceAnimation() {
  if (!iconBundle) return;
  iconBundle->animationStep += 1;
  // With three images the steps run 0, 1, 2, 0. With one or none the step stays at 0.
  if (iconBundle->animationStep >= iconBundle->animationCount) iconBundle->animationStep = 0;
  updateIcon();
}

// --- clicks --------------------------------------------------------------------------------------

void TamberlynStatusItem::mouseDown(const platform::Event& e) {
  if (e.modifierFlags & platform::ModifierFlags::control) return;
  if (tamberlynMenu && tamberlynMenu->menuFadingClosed) return;
  mouseDownTime = e.timestamp;
  // Read before the opening is queued, so that mouseUp can tell a press that opened the menu from
  // one on a menu already open.
  menuOpenOnMouseDown = tamberlynMenu && tamberlynMenu->menuVisible();
  auto weak = weakSelf();
  // Queued so that the press is fully handled before the menu opens. If the menu is already
  // visible, openMenu does nothing and the release decides.
  platform::DispatchQueue::main()->async([weak] {
    if (auto self = weak.lock()) self->openMenu();
  });
}

void TamberlynStatusItem::mouseUp(const platform::Event& e) {
  // A quick click on a closed menu leaves it open. A second click finds it open and closes it on
  // release, however short; so does a press held for at least holdToCloseSeconds.
  if (e.timestamp - mouseDownTime < holdToCloseSeconds && !menuOpenOnMouseDown) return;
  bool inside = false;
  if (const platform::Window* w = window())
    inside = insideItemWindow(e.locationInWindow, w->frame().size);
  else {
    // Without a window the point is converted to the view's own coordinates and tested with the
    // same extra point at the top.
    const platform::Point p = convertPoint(e.locationInWindow, nullptr);
    const platform::Rect b = bounds();
    inside = p.x >= b.x() && p.y >= b.y() && p.x <= b.maxX() && p.y <= b.maxY() + 1;
  }
  if (!inside) return;
  // Closing needs only the menu, so the block does not depend on this item still existing.
  std::weak_ptr<TamberlynMenu> menu = tamberlynMenu;
  platform::DispatchQueue::main()->async([menu] {
    if (auto m = menu.lock()) m->close(false);
  });
}

void TamberlynStatusItem::mouseDragged(const platform::Event& e) {
  if (tamberlynMenu) tamberlynMenu->forwardMouseDrag(e, true, false);
}

void TamberlynStatusItem::mouseEntered(const platform::Event&) {
  if (!tamberlynMenu) return;
  // Moving back onto the status item leaves no row selected.
  if (auto row = tamberlynMenu->selectedItem()) row->setSelected(false, true);
}

bool TamberlynStatusItem::isMouseInside() const {
  const platform::Window* w = window();
  if (!w) return false;
  // Uses the pointer's current position, so it can be asked at any time and not just during an
  // event.
  return insideItemWindow(w->mouseLocationOutsideOfEventStream(), w->frame().size);
}

std::optional<platform::Rect> TamberlynStatusItem::statusWindowFrame() const {
  if (const platform::Window* w = window()) return w->frame();
  return std::nullopt;
}

// --- opening and closing -------------------------------------------------------------------------

void TamberlynStatusItem::updateActiveRows() {
  auto root = MenuObject::shared();
  if (!root) return;
  // Waits until the rows are updated, which is why capturing by reference works. Calling this from
  // the active queue itself would deadlock.
  MenuObject::activeQueue()->sync([&] { root->updateActiveMenuItems(); });
}

void TamberlynStatusItem::openMenu() {
  if (!tamberlynMenu || tamberlynMenu->menuVisible() || tamberlynMenu->menuFadingClosed) return;
  shouldHighlight = true;
  updateIcon();
  if (statusItem) statusItem->button()->highlight(true);
  platform::Application::shared().activateIgnoringOtherApps(false);
  // The rows are brought up to date before show, so the menu opens with current content.
  updateActiveRows();
  if (const platform::Window* w = window()) {
    const platform::Rect f = w->frame();
    // A window at (1000, 876) gives the point (998, 875), slightly left of its lower left corner
    // and below it. The null parent row makes this the top menu.
    tamberlynMenu->show({f.x() - 2, f.y() - 1}, nullptr, std::static_pointer_cast<TamberlynStatusItem>(shared_from_this()));
  }
}

void TamberlynStatusItem::startUpdateTimer() {
  if (updateTimer) updateTimer->cancel();
  // The block captures nothing of this item, so it needs no weak reference.
  updateTimer = platform::DispatchTimer::create(platform::DispatchQueue::main(), [] { updateActiveRows(); });
  updateTimer->schedule(std::chrono::nanoseconds(0), std::chrono::seconds(1));
}

void TamberlynStatusItem::menuDidClose() {
  auto weak = weakSelf();
  platform::DispatchQueue::main()->async([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->shouldHighlight = false;
    self->updateIcon();
    if (self->statusItem) self->statusItem->button()->highlight(false);
  });
  // The refresh stops at once, while the icon and highlight are reset in the queued block above,
  // after this call has returned.
  if (updateTimer) updateTimer->cancel();
  updateTimer.reset();
}

void TamberlynStatusItem::menuWillOpen(platform::Menu& menu) {
  // The placeholder is only a signal: its tracking is cancelled, and the real menu opens from the
  // queue once this callback has returned.
  menu.cancelTrackingWithoutAnimation();
  auto weak = weakSelf();
  platform::DispatchQueue::main()->async([weak] {
    if (auto self = weak.lock()) self->openMenu();
  });
}

}  // namespace tamberlyn
