// The host without a display: one configurable screen, a pointer that tests move, events that
// tests inject at screen or window points, and scripted answers for modal sessions and menus.
// Every modal session and pop-up menu it is asked about is recorded.
//
//   auto host = std::make_shared<platform::HeadlessWindowHost>();
//   platform::Application::shared().setHost(host);
//   host->scriptAlert("Disconnect?", {.response = platform::ModalResponse::alertSecondButtonReturn});
//   host->clickAt({100, 200});      // in a window, or outside all of them (global monitors)
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/DragAndDrop.hpp"
#include "platform/ui/Event.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/WindowHost.hpp"

namespace platform {

class HeadlessWindowHost : public WindowHost {
 public:
  HeadlessWindowHost();

  // Screens: one 1440 x 900 screen with a 24-point bar at the top unless set otherwise; an
  // empty list means no display.
  std::vector<Screen> screens() const override { return screens_; }
  void setScreens(std::vector<Screen> screens) { screens_ = std::move(screens); }

  Point pointerLocation() const override { return pointer_; }
  // Moves the pointer without an event (as if it had moved over another application).
  void warpPointer(Point screenPoint) { pointer_ = screenPoint; }

  // Injected input, at screen points. A point outside our windows (or on one that ignores
  // mouse events) is a click in another application: only global monitors see it.
  void moveMouse(Point screenPoint);
  void mouseDownAt(Point screenPoint, std::uint32_t modifiers = 0);
  void mouseDraggedTo(Point screenPoint, std::uint32_t modifiers = 0);
  void mouseUpAt(Point screenPoint, std::uint32_t modifiers = 0);
  void clickAt(Point screenPoint, std::uint32_t modifiers = 0);
  void rightClickAt(Point screenPoint, std::uint32_t modifiers = 0);
  void scrollWheelAt(Point screenPoint, double deltaX, double deltaY);
  // At a point of a window's content (window coordinates).
  void click(Window& window, Point locationInWindow, std::uint32_t modifiers = 0);
  // Keys go to the key window.
  void keyDown(std::uint16_t keyCode, std::string characters = {}, std::uint32_t modifiers = 0);
  void typeText(const std::string& text);
  void clickStatusItem(StatusItem& item, std::uint32_t modifiers = 0);
  // Drags: a press at `from`, a drag of a few points and on to `to`, and the release there.
  // When the pressed view began a drag, it is dropped on the view under `to`. Returns the
  // operation the drop ended in; none when no drag began or the destination refused it.
  unsigned dragFrom(Point from, Point to, std::uint32_t modifiers = 0);
  // A drag from another program, offering `pasteboard`, released at `to`.
  unsigned dropFromOutside(std::shared_ptr<Pasteboard> pasteboard, Point to,
                           unsigned operationMask = DragOperation::copy | DragOperation::link | DragOperation::generic);
  void beginDraggingSession(std::shared_ptr<DraggingSession> session) override { pendingDrag_ = std::move(session); }
  double timestamp() const { return timestamp_; }
  void advanceTime(double seconds) { timestamp_ += seconds; }

  // Modal scripts: by title (an alert's message text, a panel's message, a window's title),
  // else the default for the kind. Without either, alerts answer with their first button,
  // trust panels with their alternate button (0), save panels with Cancel, and other modal
  // windows wait for stopModal.
  void scriptModal(const std::string& title, ModalAnswer answer) { byTitle_[title] = std::move(answer); }
  void scriptAlert(const std::string& title, ModalAnswer answer) { scriptModal(title, std::move(answer)); }
  void setDefaultAnswer(ModalRequest::Kind kind, ModalAnswer answer) { byKind_[kind] = std::move(answer); }
  // Sessions for which this holds take no default answer: without a script by title they stay
  // up until stopModal or one of their buttons, as for a user who is still reading or typing.
  void setHeldModals(std::function<bool(const ModalRequest&)> held) { held_ = std::move(held); }
  const std::vector<ModalRequest>& modalRequests() const { return modals_; }
  std::optional<ModalAnswer> answerModal(const ModalRequest& request) override;
  // Sheets take scripts by their window's title (or setDefaultAnswer for Kind::sheet); without
  // one they stay up until endSheet. They are recorded with the modal sessions.
  std::optional<ModalAnswer> answerSheet(const ModalRequest& request) override;
  // Open panels: by message or title, an empty title for any; without a script, Cancel.
  void scriptOpenPanel(const std::string& title, OpenPanelAnswer answer) { openPanels_[title] = std::move(answer); }
  std::optional<OpenPanelAnswer> runOpenPanel(const ModalRequest& request) override;

  // Pop-up menus: the item with this title is chosen when a menu with `menuTitle` pops up
  // (an empty menu title matches any); without a script tracking ends with no choice.
  void scriptMenuChoice(const std::string& menuTitle, const std::string& itemTitle) { menuChoices_[menuTitle] = itemTitle; }
  void popUpMenu(Menu& menu, Point location) override;
  const std::vector<std::string>& poppedUpMenus() const { return poppedUp_; }
  // Where each of them was asked to open, in screen coordinates.
  const std::vector<Point>& poppedUpLocations() const { return poppedUpAt_; }

  // Status items stand at the top right of the main screen, right to left in order of creation.
  void statusItemAdded(StatusItem& item) override;
  void statusItemChanged(StatusItem& item) override;
  void statusItemRemoved(StatusItem& item) override;

  void activate(bool ignoringOtherApps) override;
  int activations() const { return activations_; }

  // Draws a window's content as a live host would show it.
  static std::shared_ptr<Image> renderWindow(Window& window, double scale = 1);

 private:
  Event makeEvent(Event::Type type, Point screenPoint, std::uint32_t modifiers, Window* window);
  void deliverMouse(Event::Type type, Point screenPoint, std::uint32_t modifiers);
  void placeStatusItems();
  unsigned drop(DraggingInfo& info, Point screenPoint);

  std::vector<Screen> screens_;
  Point pointer_{0, 0};
  double timestamp_ = 1000;
  Window* pressedWindow_ = nullptr;
  int pressedNumber_ = 0;
  bool pressedOutside_ = false;
  std::map<std::string, ModalAnswer> byTitle_;
  std::map<ModalRequest::Kind, ModalAnswer> byKind_;
  std::function<bool(const ModalRequest&)> held_;
  std::map<std::string, OpenPanelAnswer> openPanels_;
  std::shared_ptr<DraggingSession> pendingDrag_;
  std::vector<ModalRequest> modals_;
  std::map<std::string, std::string> menuChoices_;
  std::vector<std::string> poppedUp_;
  std::vector<Point> poppedUpAt_;
  std::vector<StatusItem*> statusItems_;
  int activations_ = 0;
};

}  // namespace platform
