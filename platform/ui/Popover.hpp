// A popover: a content view shown in a borderless child window beside a rectangle of a view,
// on the preferred edge (the opposite one when the screen has no room there). A transient
// popover closes when the user clicks anywhere outside it. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Application.hpp"
#include "platform/ui/Geometry.hpp"

namespace platform {

class Panel;
class View;
class Window;

// Raw values as the layout code quotes them.
enum class RectEdge { minX = 0, minY = 1, maxX = 2, maxY = 3 };
enum class PopoverBehavior { applicationDefined = 0, transient = 1, semitransient = 2 };

class Popover : public std::enable_shared_from_this<Popover> {
 public:
  // How far the popover stands off the rectangle it points at.
  static constexpr double gap = 8;

  static std::shared_ptr<Popover> create() { return std::shared_ptr<Popover>(new Popover()); }
  ~Popover();

  const std::shared_ptr<View>& contentView() const { return content_; }
  void setContentView(std::shared_ptr<View> view) { content_ = std::move(view); }
  // The content view's size unless set.
  Size contentSize() const;
  void setContentSize(Size s) { contentSize_ = s; }
  PopoverBehavior behavior() const { return behavior_; }
  void setBehavior(PopoverBehavior b) { behavior_ = b; }
  bool animates() const { return animates_; }
  void setAnimates(bool a) { animates_ = a; }

  // `rect` is in `view`'s coordinates; the view must be in a window. Showing again moves it.
  void showRelativeToRect(const Rect& rect, View& view, RectEdge preferredEdge);
  void close();
  bool isShown() const;
  // The edge it was shown on, and its window while shown.
  RectEdge shownEdge() const { return edge_; }
  Window* window() const;

  std::function<void(Popover&)> didClose;

 private:
  Popover() = default;
  void removeMonitors();

  std::shared_ptr<View> content_;
  std::optional<Size> contentSize_;
  PopoverBehavior behavior_ = PopoverBehavior::applicationDefined;
  bool animates_ = true;
  RectEdge edge_ = RectEdge::maxX;
  std::shared_ptr<Panel> panel_;
  EventMonitorHandle local_, global_;
};

}  // namespace platform
