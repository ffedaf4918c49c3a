#include "platform/ui/HeadlessWindowHost.hpp"

#include <algorithm>

#include "platform/ui/Application.hpp"
#include "platform/ui/HeadlessHost.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/StatusItem.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

HeadlessWindowHost::HeadlessWindowHost() {
  Screen s;
  s.frame = {0, 0, 1440, 900};
  s.visibleFrame = {0, 0, 1440, 876};
  screens_.push_back(s);
}

Event HeadlessWindowHost::makeEvent(Event::Type type, Point screenPoint, std::uint32_t modifiers, Window* window) {
  timestamp_ += 0.01;
  Event e;
  e.type = type;
  e.timestamp = timestamp_;
  e.modifierFlags = modifiers;
  e.window = window;
  e.locationInWindow = window ? window->convertPointFromScreen(screenPoint) : screenPoint;
  return e;
}

void HeadlessWindowHost::moveMouse(Point screenPoint) {
  pointer_ = screenPoint;
  timestamp_ += 0.01;
  Application::shared().pointerMoved(screenPoint, timestamp_);
}

void HeadlessWindowHost::deliverMouse(Event::Type type, Point p, std::uint32_t modifiers) {
  using T = Event::Type;
  auto& app = Application::shared();
  bool down = type == T::leftMouseDown || type == T::rightMouseDown;
  Window* target = nullptr;
  if (down) {
    target = app.windowAt(p);
    pressedWindow_ = target;
    pressedNumber_ = target ? target->windowNumber() : 0;
    pressedOutside_ = !target;
  } else {
    // Drags and the release go where the press went, if that window is still around.
    auto ordered = app.orderedWindows();
    auto it = std::find(ordered.begin(), ordered.end(), pressedWindow_);
    if (it != ordered.end() && (*it)->windowNumber() == pressedNumber_) target = *it;
    else if (!pressedOutside_) return;
  }
  if (target) {
    app.sendEvent(makeEvent(type, p, modifiers, target));
  } else if (pressedOutside_) {
    app.sendGlobalEvent(makeEvent(type, p, modifiers, nullptr));
  }
  if (type == T::leftMouseUp || type == T::rightMouseUp) {
    pressedWindow_ = nullptr;
    pressedOutside_ = false;
  }
}

void HeadlessWindowHost::mouseDownAt(Point p, std::uint32_t modifiers) {
  moveMouse(p);
  deliverMouse(Event::Type::leftMouseDown, p, modifiers);
}

void HeadlessWindowHost::mouseDraggedTo(Point p, std::uint32_t modifiers) {
  pointer_ = p;
  auto& app = Application::shared();
  auto ordered = app.orderedWindows();
  auto it = std::find(ordered.begin(), ordered.end(), pressedWindow_);
  if (it != ordered.end() && (*it)->windowNumber() == pressedNumber_) {
    timestamp_ += 0.01;
    app.pointerDragged(**it, p, timestamp_, modifiers);
  } else if (pressedOutside_) {
    deliverMouse(Event::Type::leftMouseDragged, p, modifiers);
  }
}

void HeadlessWindowHost::mouseUpAt(Point p, std::uint32_t modifiers) {
  pointer_ = p;
  deliverMouse(Event::Type::leftMouseUp, p, modifiers);
}

void HeadlessWindowHost::clickAt(Point p, std::uint32_t modifiers) {
  mouseDownAt(p, modifiers);
  mouseUpAt(p, modifiers);
}

void HeadlessWindowHost::rightClickAt(Point p, std::uint32_t modifiers) {
  moveMouse(p);
  deliverMouse(Event::Type::rightMouseDown, p, modifiers);
  deliverMouse(Event::Type::rightMouseUp, p, modifiers);
}

void HeadlessWindowHost::scrollWheelAt(Point p, double deltaX, double deltaY) {
  moveMouse(p);
  auto& app = Application::shared();
  Window* target = app.windowAt(p);
  if (!target) return;
  Event e = makeEvent(Event::Type::scrollWheel, p, 0, target);
  e.deltaX = deltaX;
  e.deltaY = deltaY;
  app.sendEvent(e);
}

void HeadlessWindowHost::click(Window& window, Point locationInWindow, std::uint32_t modifiers) {
  clickAt(window.convertPointToScreen(locationInWindow), modifiers);
}

void HeadlessWindowHost::keyDown(std::uint16_t keyCode, std::string characters, std::uint32_t modifiers) {
  auto& app = Application::shared();
  Window* key = app.keyWindow();
  Event e = makeEvent(Event::Type::keyDown, pointer_, modifiers, key);
  e.keyCode = keyCode;
  e.characters = std::move(characters);
  app.sendEvent(e);
}

void HeadlessWindowHost::typeText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) n = 4;
    else if (c >= 0xE0) n = 3;
    else if (c >= 0xC0) n = 2;
    std::string ch = text.substr(i, n);
    if (ch == "\n" || ch == "\r")
      keyDown(KeyCode::returnKey, "\r");
    else
      keyDown(0, ch);
    i += n;
  }
}

unsigned HeadlessWindowHost::dragFrom(Point from, Point to, std::uint32_t modifiers) {
  pendingDrag_.reset();
  mouseDownAt(from, modifiers);
  mouseDraggedTo({from.x, from.y - 4}, modifiers);
  auto session = std::move(pendingDrag_);
  if (!session) {
    mouseDraggedTo(to, modifiers);
    mouseUpAt(to, modifiers);
    return DragOperation::none;
  }
  // The drag has taken the pointer: the press ends without a mouse-up.
  pressedWindow_ = nullptr;
  pressedOutside_ = false;
  pointer_ = to;
  auto source = session->source.lock();
  DraggingInfo info{session->pasteboard, source.get(), session->operationMask, nullptr, {}};
  return drop(info, to);
}

unsigned HeadlessWindowHost::dropFromOutside(std::shared_ptr<Pasteboard> pasteboard, Point to, unsigned operationMask) {
  pointer_ = to;
  DraggingInfo info{std::move(pasteboard), nullptr, operationMask, nullptr, {}};
  return drop(info, to);
}

unsigned HeadlessWindowHost::drop(DraggingInfo& info, Point to) {
  DragDestinationTracker tracker;
  Window* w = Application::shared().windowAt(to);
  Point local = w ? w->convertPointFromScreen(to) : to;
  unsigned op = tracker.moved(w, local, info);
  return tracker.dropped(w, local, info) ? op : DragOperation::none;
}

void HeadlessWindowHost::clickStatusItem(StatusItem& item, std::uint32_t modifiers) {
  Rect f = item.window()->frame();
  clickAt({f.midX(), f.midY()}, modifiers);
}

std::optional<ModalAnswer> HeadlessWindowHost::answerModal(const ModalRequest& request) {
  modals_.push_back(request);
  if (auto it = byTitle_.find(request.title); it != byTitle_.end()) return it->second;
  if (held_ && held_(request)) return std::nullopt;
  if (auto it = byKind_.find(request.kind); it != byKind_.end()) return it->second;
  switch (request.kind) {
    case ModalRequest::Kind::alert: return ModalAnswer{ModalResponse::alertFirstButtonReturn, false, {}, {}};
    case ModalRequest::Kind::trustPanel: return ModalAnswer{ModalResponse::alertSecondButtonReturn, false, {}, {}};
    case ModalRequest::Kind::savePanel: return ModalAnswer{ModalResponse::cancel, false, {}, {}};
    case ModalRequest::Kind::window:
    case ModalRequest::Kind::sheet: return std::nullopt;
    case ModalRequest::Kind::openPanel: return ModalAnswer{ModalResponse::cancel, false, {}, {}};
  }
  return std::nullopt;
}

std::optional<ModalAnswer> HeadlessWindowHost::answerSheet(const ModalRequest& request) {
  return answerModal(request);
}

std::optional<OpenPanelAnswer> HeadlessWindowHost::runOpenPanel(const ModalRequest& request) {
  modals_.push_back(request);
  auto it = openPanels_.find(request.title);
  if (it == openPanels_.end()) it = openPanels_.find("");
  if (it == openPanels_.end()) return OpenPanelAnswer{ModalResponse::cancel, {}};
  return it->second;
}

void HeadlessWindowHost::popUpMenu(Menu& menu, Point location) {
  poppedUp_.push_back(menu.title());
  poppedUpAt_.push_back(location);
  auto it = menuChoices_.find(menu.title());
  if (it == menuChoices_.end()) it = menuChoices_.find("");
  if (it == menuChoices_.end()) return;
  // Depth first through submenus, as a user would open them.
  std::function<MenuItem*(Menu&)> find = [&](Menu& m) -> MenuItem* {
    for (auto& item : m.items()) {
      if (item->isHidden()) continue;
      if (item->title() == it->second && !item->hasSubmenu()) return item.get();
      if (item->hasSubmenu() && item->isEnabled())
        if (MenuItem* found = find(*item->submenu())) return found;
    }
    return nullptr;
  };
  if (MenuItem* item = find(menu)) menu.chooseItem(*item);
}

void HeadlessWindowHost::placeStatusItems() {
  if (screens_.empty()) return;
  Rect s = screens_.front().frame;
  double x = s.maxX() - 120;
  for (StatusItem* item : statusItems_) {
    double h = item->window()->frame().height();
    x -= item->length();
    item->window()->setFrame({x, s.maxY() - h, item->length(), h});
    x -= 4;
  }
}

void HeadlessWindowHost::statusItemAdded(StatusItem& item) {
  statusItems_.push_back(&item);
  placeStatusItems();
}

void HeadlessWindowHost::statusItemChanged(StatusItem&) { placeStatusItems(); }

void HeadlessWindowHost::statusItemRemoved(StatusItem& item) {
  std::erase(statusItems_, &item);
  placeStatusItems();
}

void HeadlessWindowHost::activate(bool) { ++activations_; }

std::shared_ptr<Image> HeadlessWindowHost::renderWindow(Window& window, double scale) {
  return HeadlessHost::renderView(window.frameView(), scale, window.backgroundColor());
}

}  // namespace platform
