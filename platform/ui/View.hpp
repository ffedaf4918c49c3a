// The retained view tree. Frames are in the superview's coordinates, in points, y up unless the
// superview is flipped; subview order is drawing order (last on top). Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Appearance.hpp"
#include "platform/ui/Color.hpp"
#include "platform/ui/Event.hpp"
#include "platform/ui/Geometry.hpp"

namespace platform {

class GraphicsContext;
class Menu;
class Pasteboard;
struct DraggingInfo;
class TrackingArea;
class Window;

// Springs and struts, with the raw values the layout code quotes.
namespace Autoresizing {
inline constexpr unsigned notSizable = 0;
inline constexpr unsigned minXMargin = 1;
inline constexpr unsigned widthSizable = 2;
inline constexpr unsigned maxXMargin = 4;
inline constexpr unsigned minYMargin = 8;
inline constexpr unsigned heightSizable = 16;
inline constexpr unsigned maxYMargin = 32;
}  // namespace Autoresizing

// The layer-like looks a view can carry: background, rounded corners, border and a mask.
struct LayerMask {
  Rect frame;  // in the view's bounds coordinates
  double cornerRadius = 0;
  unsigned autoresizingMask = Autoresizing::notSizable;
};

struct LayerStyle {
  std::optional<Color> backgroundColor;
  double cornerRadius = 0;
  bool masksToBounds = false;
  double borderWidth = 0;
  Color borderColor = Color::blackColor();
  std::optional<LayerMask> mask;
  // Keeps what the view and its subviews drew and puts those pixels back while nothing in them
  // asked for display and they are drawn in the same place, look and clip over the same pixels.
  // Only for a view with a mask or masksToBounds, which keep its drawing inside a known area.
  bool shouldRasterize = false;
};

enum class WindowOrderingMode { above, below };

// Raw values as the layout code quotes them.
enum class UserInterfaceLayoutOrientation { horizontal = 0, vertical = 1 };

// How strongly a view keeps to its intrinsic size when a stack view has space to spare
// (hugging) or too little (compression resistance); 1000 is required.
namespace LayoutPriority {
inline constexpr float required = 1000;
inline constexpr float defaultHigh = 750;
inline constexpr float defaultLow = 250;
}  // namespace LayoutPriority

class View;
namespace detail {
class ViewSnapshot;
}

// Changes a view makes through its animator inside an animation group (at once outside one).
class ViewAnimator {
 public:
  explicit ViewAnimator(View& view) : view_(view) {}
  void setFrame(const Rect& frame);
  void setBoundsOrigin(Point origin);
  void setAlphaValue(double alpha);

 private:
  View& view_;
};

class View : public std::enable_shared_from_this<View> {
 public:
  static constexpr double noIntrinsicMetric = -1;

  explicit View(Rect frame = {});
  virtual ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  // The name tree dumps show; subclasses name themselves.
  virtual std::string className() const { return "View"; }

  // Geometry.
  Rect frame() const { return frame_; }
  virtual void setFrame(const Rect& frame);
  void setFrameOrigin(Point origin) { setFrame({origin, frame_.size}); }
  void setFrameSize(Size size) { setFrame({frame_.origin, size}); }
  Rect bounds() const { return {boundsOrigin_, frame_.size}; }
  void setBoundsOrigin(Point origin);
  virtual bool isFlipped() const { return false; }

  // Tree.
  View* superview() const { return superview_; }
  const std::vector<std::shared_ptr<View>>& subviews() const {
    makeDeferredSubviewsIfNeeded();
    return subviews_;
  }
  // Whether the view has yet to make the subviews it deferred (below).
  bool subviewsDeferred() const { return subviewsDeferred_; }
  void addSubview(std::shared_ptr<View> view);
  void addSubview(std::shared_ptr<View> view, WindowOrderingMode place, const View* relativeTo);
  void removeFromSuperview();
  void replaceSubview(const View* old, std::shared_ptr<View> replacement);
  bool isDescendantOf(const View* ancestor) const;
  View* rootView();
  const View* rootView() const;
  // Set by the window that shows this tree (on its root view).
  Window* window() const;
  void setWindow(Window* window) { window_ = window; }

  ViewAnimator animator() { return ViewAnimator(*this); }

  bool isHidden() const { return hidden_; }
  void setHidden(bool hidden);
  bool isHiddenOrHasHiddenAncestor() const;
  double alphaValue() const { return alpha_; }
  void setAlphaValue(double alpha);

  // Display and layout.
  bool needsDisplay() const { return needsDisplay_; }
  void setNeedsDisplay(bool needs = true);
  // Told whenever a view asks for display or layout, so that a host draws on demand rather
  // than by polling; one for the process, set by the host on the main thread.
  static void setDisplayRequestHandler(void (*handler)(void* context), void* context);
  bool subtreeNeedsDisplay() const;
  void clearNeedsDisplay();  // the host calls it after a render
  virtual void draw(GraphicsContext& context, const Rect& dirtyRect);
  bool needsLayout() const { return needsLayout_; }
  void setNeedsLayout(bool needs = true);
  virtual void layout() {}
  void layoutSubtreeIfNeeded();

  // Autoresizing.
  unsigned autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned mask) {
    autoresizingMask_ = mask;
    if (superview_) superview_->subviewSprings_ |= mask;
  }
  bool autoresizesSubviews() const { return autoresizesSubviews_; }
  void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }
  virtual void resizeSubviews(Size oldSize);
  virtual void resizeWithOldSuperviewSize(Size oldSuperviewSize);

  // Sizes the content asks for; noIntrinsicMetric where it has no opinion.
  virtual Size intrinsicContentSize() const { return {noIntrinsicMetric, noIntrinsicMetric}; }
  virtual Size fittingSize() const;

  // What a stack view arranging this view reads: the tie-break priorities and a fixed size
  // that takes the place of the intrinsic one.
  float contentHuggingPriority(UserInterfaceLayoutOrientation o) const { return hugging_[axis(o)]; }
  void setContentHuggingPriority(float p, UserInterfaceLayoutOrientation o) { hugging_[axis(o)] = p, layoutChanged(); }
  float contentCompressionResistancePriority(UserInterfaceLayoutOrientation o) const { return resistance_[axis(o)]; }
  void setContentCompressionResistancePriority(float p, UserInterfaceLayoutOrientation o) {
    resistance_[axis(o)] = p, layoutChanged();
  }
  const std::optional<double>& fixedWidth() const { return fixedWidth_; }
  void setFixedWidth(std::optional<double> w) { fixedWidth_ = w, layoutChanged(); }
  const std::optional<double>& fixedHeight() const { return fixedHeight_; }
  void setFixedHeight(std::optional<double> h) { fixedHeight_ = h, layoutChanged(); }

  // Appearance.
  const std::optional<Appearance>& appearance() const { return appearance_; }
  void setAppearance(std::optional<Appearance> appearance);
  Appearance effectiveAppearance() const;
  virtual void viewDidChangeEffectiveAppearance() {}
  // Re-reads the effective appearance of the subtree and calls the change callback where it
  // changed (after the system appearance changed, for example).
  void refreshEffectiveAppearance();

  // Layer looks.
  bool wantsLayer() const { return wantsLayer_; }
  void setWantsLayer(bool wants) { wantsLayer_ = wants; }
  LayerStyle& layer() { return layer_; }
  const LayerStyle& layer() const { return layer_; }

  // Accessibility and identity.
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }
  void setAccessibilityLabel(std::string label) { accessibilityLabel_ = std::move(label); }
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string id) { identifier_ = std::move(id); }
  int tag() const { return tag_; }
  void setTag(int tag) { tag_ = tag; }
  View* viewWithTag(int tag);
  View* viewWithIdentifier(const std::string& id);

  // Coordinates. A null view means window coordinates (the root view's superview space).
  Point convertPointToSuperview(Point p) const;
  Point convertPointFromSuperview(Point p) const;
  Point convertPoint(Point p, const View* from) const;
  Point convertPointTo(Point p, const View* to) const;
  Rect convertRect(const Rect& r, const View* from) const;
  Rect convertRectTo(const Rect& r, const View* to) const;

  // Events. Mouse events not handled go to the superview, as the responder chain does.
  virtual View* hitTest(Point pointInSuperview);
  virtual void mouseDown(const Event& e);
  virtual void mouseUp(const Event& e);
  virtual void mouseDragged(const Event& e);
  virtual void rightMouseDown(const Event& e);
  virtual void rightMouseUp(const Event& e);
  virtual void mouseMoved(const Event& e);
  // From tracking areas this view owns; not passed up the tree.
  virtual void mouseEntered(const Event& e);
  virtual void mouseExited(const Event& e);
  virtual void scrollWheel(const Event& e);
  virtual void keyDown(const Event& e);
  // Offered to the whole tree when a key reaches the root unhandled (Return for the default
  // button, Escape for the cancel button).
  virtual bool performKeyEquivalent(const Event& e);
  virtual bool acceptsFirstResponder() const { return false; }
  virtual bool becomeFirstResponder() { return true; }
  virtual bool resignFirstResponder() { return true; }
  // Whether Tab stops here (the window's key view loop); what focus by Tab then does.
  virtual bool canBecomeKeyView() const { return acceptsFirstResponder(); }
  virtual void didBecomeKeyView() {}
  // The responder of this tree (kept on the root view).
  View* firstResponder();
  bool makeFirstResponder(View* view);

  // The menu a right click or a Control-click on this view pops up at the pointer (a view
  // without one passes the click up).
  const std::shared_ptr<Menu>& contextMenu() const { return contextMenu_; }
  void setContextMenu(std::shared_ptr<Menu> menu) { contextMenu_ = std::move(menu); }
  // Pops the context menu up where the event happened; false when there is none.
  bool popUpContextMenu(const Event& e);

  // Tracking areas, in this view's bounds coordinates. The window reports entering and leaving
  // them to their owners as the pointer moves.
  void addTrackingArea(std::shared_ptr<TrackingArea> area);
  void removeTrackingArea(const TrackingArea* area);
  const std::vector<std::shared_ptr<TrackingArea>>& trackingAreas() const { return trackingAreas_; }
  // The part of the bounds not clipped away by the ancestors.
  Rect visibleRect() const;

  // Drag and drop (DragAndDrop.hpp). A view takes drags of the types it registers; the calls
  // answer a DragOperation. updated defaults to entered's answer.
  void registerForDraggedTypes(std::vector<std::string> types) { draggedTypes_ = std::move(types); }
  void unregisterDraggedTypes() { draggedTypes_.clear(); }
  const std::vector<std::string>& registeredDraggedTypes() const { return draggedTypes_; }
  virtual unsigned draggingEntered(const DraggingInfo&) { return 0; }
  virtual unsigned draggingUpdated(const DraggingInfo& info) { return draggingEntered(info); }
  virtual void draggingExited(const DraggingInfo&) {}
  virtual bool performDragOperation(const DraggingInfo&) { return false; }
  // Starts a drag of `pasteboard` from this view during the mouse drag `e`; the host runs it.
  void beginDraggingSession(std::shared_ptr<Pasteboard> pasteboard, unsigned operationMask, const Event& e);

  // Draws this view and its subviews; the caller has set the context to this view's bounds.
  void displayIn(GraphicsContext& context);

  // Extra "key=value" words for tree dumps (text, state...).
  virtual std::string dumpAttributes() const { return {}; }

 protected:
  // A view of a long list may make its subviews only once something needs them: their list read,
  // the view drawn, hit, laid out or resized (they are made at the size it had), a subview added
  // or taken out. makeDeferredSubviews() then makes them as the view would have at its start.
  void deferSubviews() { subviewsDeferred_ = true; }
  virtual void makeDeferredSubviews() {}
  void makeDeferredSubviewsIfNeeded() const {
    if (subviewsDeferred_) const_cast<View*>(this)->makeSubviewsNow();
  }

  virtual void viewDidMoveToSuperview() {}
  virtual void frameDidChange(Size oldSize);
  // Called for an unhandled key at the root.
  void unhandledKeyDown(const Event& e);
  // The superview lays out again (a stack view arranging this view).
  void layoutChanged() {
    if (superview_) superview_->setNeedsLayout();
  }

 private:
  void makeSubviewsNow();
  void didChangeAppearanceIfNeeded();
  // Marks this view and its ancestors as holding a view that needs display or layout, so that
  // the walks after a draw visit only those branches.
  void markSubtreeNeedsDisplay();
  void markSubtreeNeedsLayout();
  // The latest display request in the subtree.
  std::uint64_t subtreeDisplayStamp() const;
  void drawContents(GraphicsContext& context);
  static int axis(UserInterfaceLayoutOrientation o) { return o == UserInterfaceLayoutOrientation::vertical; }
  void transformToSubview(GraphicsContext& context, const View& sub) const;

  Rect frame_;
  Point boundsOrigin_;
  View* superview_ = nullptr;
  Window* window_ = nullptr;
  std::vector<std::shared_ptr<View>> subviews_;
  bool subviewsDeferred_ = false;
  bool hidden_ = false;
  double alpha_ = 1.0;
  bool needsDisplay_ = true;
  bool needsLayout_ = true;
  // Set on a view that needs display or layout and on every ancestor of one (never cleared
  // while one below still needs it; may stay set a walk longer than needed).
  bool subtreeNeedsDisplay_ = true;
  bool subtreeNeedsLayout_ = true;
  std::uint64_t displayStamp_;  // when the view last asked for display, from one program-wide count
  std::unique_ptr<detail::ViewSnapshot> snapshot_;
  unsigned autoresizingMask_ = Autoresizing::notSizable;
  // Every spring a subview has had: a list whose rows follow only its width grows a row at a time
  // without a pass over them.
  unsigned subviewSprings_ = Autoresizing::notSizable;
  bool autoresizesSubviews_ = true;
  std::optional<Appearance> appearance_;
  Appearance lastEffective_;
  bool wantsLayer_ = false;
  LayerStyle layer_;
  std::string accessibilityLabel_;
  std::string identifier_;
  int tag_ = 0;
  std::weak_ptr<View> firstResponder_;
  std::vector<std::shared_ptr<TrackingArea>> trackingAreas_;
  std::shared_ptr<Menu> contextMenu_;
  std::vector<std::string> draggedTypes_;
  float hugging_[2] = {LayoutPriority::defaultLow, LayoutPriority::defaultLow};
  float resistance_[2] = {LayoutPriority::defaultHigh, LayoutPriority::defaultHigh};
  std::optional<double> fixedWidth_, fixedHeight_;
};

}  // namespace platform
