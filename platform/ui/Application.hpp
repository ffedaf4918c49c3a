// The application object: the windows on screen in front-to-back order, the key window, the
// pointer, event monitors, modal sessions and the host that shows it all. Main thread only.
//
// Events from the host enter through sendEvent (events in our windows) or sendGlobalEvent (a
// click outside them); local monitors see the first kind and may consume an event, global
// monitors see the second.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Event.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/WindowHost.hpp"

namespace platform {

class Window;
class DispatchTimer;

// What the application asks its delegate on the way in and out, and where links and opened
// files go. Called on the main thread.
class ApplicationDelegate {
 public:
  enum class TerminateReply { terminateCancel, terminateNow, terminateLater };

  virtual ~ApplicationDelegate() = default;
  virtual void applicationWillFinishLaunching() {}
  virtual void applicationDidFinishLaunching() {}
  // terminateLater: the delegate answers with replyToApplicationShouldTerminate when it can.
  virtual TerminateReply applicationShouldTerminate() { return TerminateReply::terminateNow; }
  virtual void applicationWillTerminate() {}
  // A link handed to the application (the get-URL event).
  virtual void getUrl(const std::string& url) { (void)url; }
  // A file handed to the application; false when it was not opened.
  virtual bool openFile(const std::string& path) { (void)path; return false; }
  // Ends the process once the application has terminated. In-process tests record the status
  // instead; the run then ends.
  virtual void exitProcess(int status);
};

// Raw values as the layout code quotes them.
namespace ModalResponse {
inline constexpr long cancel = 0;
inline constexpr long ok = 1;
inline constexpr long stop = -1000;
inline constexpr long abort = -1001;
inline constexpr long continueResponse = -1002;
inline constexpr long alertFirstButtonReturn = 1000;
inline constexpr long alertSecondButtonReturn = 1001;
inline constexpr long alertThirdButtonReturn = 1002;
}  // namespace ModalResponse

struct EventMonitor;
using EventMonitorHandle = std::shared_ptr<EventMonitor>;

class Application {
 public:
  static Application& shared();

  // The host; a headless one is made on first use when none was set.
  WindowHost& host();
  void setHost(std::shared_ptr<WindowHost> host);

  // Windows on screen, front to back.
  std::vector<Window*> orderedWindows() const { return ordered_; }
  Window* keyWindow() const { return key_; }
  // The window whose content holds a screen point, front to back, skipping windows that
  // ignore mouse events.
  Window* windowAt(Point screenPoint) const;

  // The pointer in screen coordinates.
  Point mouseLocation() const;

  // Events. sendEvent gives local monitors their turn, then the event's window. pointerMoved
  // updates every window's tracking areas and sends a moved event to the window under it.
  void sendEvent(Event event);
  // The event being handled, for code that reads its modifier keys (a menu built on a click);
  // null between events. Hosts that hand events to views themselves set it for that time.
  const Event* currentEvent() const { return current_.empty() ? nullptr : &current_.back(); }
  class CurrentEvent {
   public:
    explicit CurrentEvent(const Event& e) { shared().current_.push_back(e); }
    ~CurrentEvent() { shared().current_.pop_back(); }
    CurrentEvent(const CurrentEvent&) = delete;
    CurrentEvent& operator=(const CurrentEvent&) = delete;
  };
  void sendGlobalEvent(Event event);
  void pointerMoved(Point screenPoint, double timestamp, std::uint32_t modifiers = 0);
  // A drag to a screen point, with its movement filled in, to the window the press went to.
  void pointerDragged(Window& window, Point screenPoint, double timestamp, std::uint32_t modifiers = 0);

  // Local monitors return the event to pass it on, or nothing to consume it. Handlers may add
  // or remove monitors while they run.
  EventMonitorHandle addLocalMonitorForEvents(EventMask mask,
                                              std::function<std::optional<Event>(const Event&)> handler);
  EventMonitorHandle addGlobalMonitorForEvents(EventMask mask, std::function<void(const Event&)> handler);
  void removeMonitor(const EventMonitorHandle& monitor);
  std::size_t monitorCount() const { return monitors_.size(); }

  // Modal sessions run a nested main loop (which keeps draining the main queue and timers)
  // until stopModal. runModalForWindow shows the window in front first; `request` lets the
  // host's script answer instead of the user; `scripted` receives that answer when it did.
  long runModalForWindow(Window& window, ModalRequest request = {},
                         std::optional<ModalAnswer>* scripted = nullptr);
  void stopModal(long response = ModalResponse::stop);
  Window* modalWindow() const;
  bool isRunningModal() const { return !modalStack_.empty(); }

  // The application's life. run() asks will-finish, then posts did-finish to the main loop and
  // runs the loop; it ends only when a termination went through (and the exit hook returned).
  void run(std::shared_ptr<ApplicationDelegate> delegate);
  const std::shared_ptr<ApplicationDelegate>& delegate() const { return delegate_; }
  // Asks the delegate; "now" terminates at once, "later" waits for the reply, "cancel" goes
  // on running. A request while one is pending is ignored.
  void terminate();
  void replyToApplicationShouldTerminate(bool shouldTerminate);
  bool isTerminationPending() const { return terminationPending_; }
  bool hasTerminated() const { return terminated_; }
  // Links and files from outside, handed to the delegate on the main loop in arrival order.
  // Safe from any thread.
  void deliverUrl(std::string url);
  void deliverFile(std::string path);
  // A link of `scheme` (compared without case) goes to the oldest claim of that scheme
  // instead of the delegate; the claim ends as it takes one. Main thread.
  using URLClaim = std::shared_ptr<struct URLClaimEntry>;
  URLClaim claimURLScheme(std::string scheme, std::function<void(const std::string& url)> taker);
  void releaseURLClaim(const URLClaim& claim);
  // A repeating timer on the main loop (the first firing one interval from now).
  static std::shared_ptr<DispatchTimer> scheduledTimer(std::chrono::nanoseconds interval,
                                                       std::function<void()> handler);

  void activateIgnoringOtherApps(bool ignoring);
  bool isActive() const { return active_; }
  bool isHidden() const { return hidden_; }
  void hide() { hidden_ = true; }
  void unhide() { hidden_ = false; }
  // Presentation options are a desktop-wide setting we never change; resetting is kept so
  // callers can say what they mean.
  void resetPresentationOptions() {}

  // Called by Window.
  void windowOrderedIn(Window& w, std::optional<std::pair<bool, const Window*>> relative);
  void windowOrderedOut(Window& w);
  void windowMadeKey(Window* w);
  void windowDestroyed(Window& w);
  int orderedIndexOf(const Window& w) const;

 private:
  Application() = default;
  void sortByLevel();

  // The movement since the last move or drag.
  void fillDelta(Event& e, Point screenPoint);

  std::shared_ptr<WindowHost> host_;
  std::optional<Point> lastPointer_;
  std::vector<Window*> ordered_;
  Window* key_ = nullptr;
  std::vector<EventMonitorHandle> monitors_;
  std::vector<Event> current_;
  ClickCounter clicks_;
  struct ModalSession {
    Window* window;
    std::optional<long> response;
  };
  std::vector<std::shared_ptr<ModalSession>> modalStack_;
  bool active_ = false;
  bool hidden_ = false;
  std::shared_ptr<ApplicationDelegate> delegate_;
  std::vector<URLClaim> urlClaims_;
  bool terminationPending_ = false;
  bool terminated_ = false;
  void terminateNow();
};

}  // namespace platform
