#include "platform/ui/Application.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchTimer.hpp"

#include "platform/dispatch/RunLoop.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/Screen.hpp"
#include "platform/ui/Window.hpp"

namespace platform {

struct EventMonitor {
  EventMask mask = 0;
  bool global = false;
  std::function<std::optional<Event>(const Event&)> local;
  std::function<void(const Event&)> globalHandler;
};

Application& Application::shared() {
  static Application* app = new Application();
  return *app;
}

WindowHost& Application::host() {
  if (!host_) host_ = std::make_shared<HeadlessWindowHost>();
  return *host_;
}

void Application::setHost(std::shared_ptr<WindowHost> host) { host_ = std::move(host); }

Window* Application::windowAt(Point p) const {
  for (Window* w : ordered_) {
    if (w->ignoresMouseEvents() || w->alphaValue() <= 0) continue;
    if (w->frame().contains(p)) return w;
  }
  return nullptr;
}

Point Application::mouseLocation() const {
  return const_cast<Application*>(this)->host().pointerLocation();
}

void Application::sendEvent(Event event) {
  if (event.isMouseEvent() && event.clickCount <= 1) clicks_.count(event);
  CurrentEvent current(event);
  auto monitors = monitors_;  // handlers may add or remove monitors
  for (auto& m : monitors) {
    if (m->global || !(m->mask & eventMaskFor(event.type))) continue;
    if (std::find(monitors_.begin(), monitors_.end(), m) == monitors_.end()) continue;
    auto passed = m->local(event);
    if (!passed) return;
    event = *passed;
  }
  Window* w = event.window;
  if (!w) return;
  // While a modal window runs, other windows take no clicks or keys.
  if (Window* modal = modalWindow(); modal && modal != w && event.type != Event::Type::mouseMoved) return;
  // A window with a sheet up leaves its input to the sheet.
  if (w->attachedSheet() && event.type != Event::Type::mouseMoved) return;
  auto keep = w->weak_from_this().lock();
  w->sendEvent(event);
}

void Application::sendGlobalEvent(Event event) {
  event.window = nullptr;
  auto monitors = monitors_;
  for (auto& m : monitors) {
    if (!m->global || !(m->mask & eventMaskFor(event.type))) continue;
    if (std::find(monitors_.begin(), monitors_.end(), m) == monitors_.end()) continue;
    m->globalHandler(event);
  }
}

void Application::fillDelta(Event& e, Point screenPoint) {
  if (lastPointer_) {
    e.deltaX = screenPoint.x - lastPointer_->x;
    e.deltaY = lastPointer_->y - screenPoint.y;
  }
  lastPointer_ = screenPoint;
}

void Application::pointerDragged(Window& window, Point screenPoint, double timestamp, std::uint32_t modifiers) {
  Event e;
  e.type = Event::Type::leftMouseDragged;
  e.timestamp = timestamp;
  e.modifierFlags = modifiers;
  e.window = &window;
  e.locationInWindow = window.convertPointFromScreen(screenPoint);
  fillDelta(e, screenPoint);
  sendEvent(e);
}

void Application::pointerMoved(Point screenPoint, double timestamp, std::uint32_t modifiers) {
  Event e;
  e.type = Event::Type::mouseMoved;
  e.timestamp = timestamp;
  e.modifierFlags = modifiers;
  fillDelta(e, screenPoint);
  auto windows = ordered_;
  for (Window* w : windows) {
    if (std::find(ordered_.begin(), ordered_.end(), w) == ordered_.end()) continue;
    // Windows that ignore clicks still learn where the pointer is; their views decide whether
    // to act on it.
    w->updateTrackingAreas(w->convertPointFromScreen(screenPoint), e);
  }
  if (Window* under = windowAt(screenPoint)) {
    e.window = under;
    e.locationInWindow = under->convertPointFromScreen(screenPoint);
    // Tracking areas were brought up to date above; monitors still see the move.
    auto monitors = monitors_;
    for (auto& m : monitors) {
      if (m->global || !(m->mask & eventMaskFor(e.type))) continue;
      if (!m->local(e)) return;
    }
  }
}

EventMonitorHandle Application::addLocalMonitorForEvents(EventMask mask,
                                                         std::function<std::optional<Event>(const Event&)> handler) {
  auto m = std::make_shared<EventMonitor>();
  m->mask = mask;
  m->local = std::move(handler);
  monitors_.push_back(m);
  return m;
}

EventMonitorHandle Application::addGlobalMonitorForEvents(EventMask mask, std::function<void(const Event&)> handler) {
  auto m = std::make_shared<EventMonitor>();
  m->mask = mask;
  m->global = true;
  m->globalHandler = std::move(handler);
  monitors_.push_back(m);
  return m;
}

void Application::removeMonitor(const EventMonitorHandle& monitor) {
  std::erase(monitors_, monitor);
}

long Application::runModalForWindow(Window& window, ModalRequest request, std::optional<ModalAnswer>* scripted) {
  auto session = std::make_shared<ModalSession>();
  session->window = &window;
  modalStack_.push_back(session);
  auto keepWindow = window.weak_from_this().lock();
  window.center();
  window.makeKeyAndOrderFront();
  request.window = &window;
  std::optional<ModalAnswer> answer = host().answerModal(request);
  RunLoop::main().runUntil([&] {
    if (session->response) return true;
    if (answer && (!answer->when || answer->when())) return true;
    return false;
  });
  if (!session->response && answer) {
    session->response = answer->response;
    if (scripted) *scripted = answer;
  }
  std::erase(modalStack_, session);
  return *session->response;
}

void Application::stopModal(long response) {
  if (modalStack_.empty()) return;
  auto& top = modalStack_.back();
  if (!top->response) top->response = response;
}

Window* Application::modalWindow() const { return modalStack_.empty() ? nullptr : modalStack_.back()->window; }

void ApplicationDelegate::exitProcess(int status) { std::exit(status); }

void Application::run(std::shared_ptr<ApplicationDelegate> delegate) {
  delegate_ = std::move(delegate);
  terminated_ = false;
  terminationPending_ = false;
  delegate_->applicationWillFinishLaunching();
  auto keep = delegate_;
  DispatchQueue::main()->async([keep] { keep->applicationDidFinishLaunching(); });
  while (!terminated_) RunLoop::main().run();
}

void Application::terminate() {
  if (terminationPending_ || terminated_) return;
  if (!delegate_) {
    terminateNow();
    return;
  }
  auto keep = delegate_;
  switch (keep->applicationShouldTerminate()) {
    case ApplicationDelegate::TerminateReply::terminateNow:
      terminateNow();
      break;
    case ApplicationDelegate::TerminateReply::terminateLater:
      terminationPending_ = true;
      break;
    case ApplicationDelegate::TerminateReply::terminateCancel:
      break;
  }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!terminationPending_) return;
  terminationPending_ = false;
  if (shouldTerminate) terminateNow();
}

void Application::terminateNow() {
  if (terminated_) return;
  terminated_ = true;
  auto keep = delegate_;
  if (keep) keep->applicationWillTerminate();
  if (keep)
    keep->exitProcess(0);
  else
    std::exit(0);
  // The hook returned (a test): run() ends.
  RunLoop::main().stop();
}

struct URLClaimEntry {
  std::string scheme;
  std::function<void(const std::string&)> taker;
};

namespace {

std::string lowercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

void Application::deliverUrl(std::string url) {
  DispatchQueue::main()->async([url = std::move(url)] {
    auto& app = shared();
    const auto colon = url.find(':');
    const std::string scheme = colon == std::string::npos ? std::string() : lowercased(url.substr(0, colon));
    auto claim = std::find_if(app.urlClaims_.begin(), app.urlClaims_.end(),
                              [&](const URLClaim& c) { return !scheme.empty() && c->scheme == scheme; });
    if (claim != app.urlClaims_.end()) {
      URLClaim taken = *claim;
      app.urlClaims_.erase(claim);
      taken->taker(url);
      return;
    }
    if (auto d = app.delegate_) d->getUrl(url);
  });
}

Application::URLClaim Application::claimURLScheme(std::string scheme,
                                                  std::function<void(const std::string& url)> taker) {
  auto claim = std::make_shared<URLClaimEntry>(URLClaimEntry{lowercased(std::move(scheme)), std::move(taker)});
  urlClaims_.push_back(claim);
  return claim;
}

void Application::releaseURLClaim(const URLClaim& claim) { std::erase(urlClaims_, claim); }

void Application::deliverFile(std::string path) {
  DispatchQueue::main()->async([path = std::move(path)] {
    auto& app = shared();
    if (auto d = app.delegate_) d->openFile(path);
  });
}

std::shared_ptr<DispatchTimer> Application::scheduledTimer(std::chrono::nanoseconds interval,
                                                           std::function<void()> handler) {
  auto timer = DispatchTimer::create(DispatchQueue::main(), std::move(handler));
  timer->schedule(interval, interval);
  return timer;
}

void Application::activateIgnoringOtherApps(bool ignoring) {
  active_ = true;
  hidden_ = false;
  host().activate(ignoring);
}

void Application::sortByLevel() {
  std::stable_sort(ordered_.begin(), ordered_.end(), [](Window* a, Window* b) { return a->level() > b->level(); });
}

void Application::windowOrderedIn(Window& w, std::optional<std::pair<bool, const Window*>> relative) {
  bool wasVisible = w.isVisible();
  std::erase(ordered_, &w);
  auto pos = ordered_.begin();
  if (relative && relative->second) {
    auto it = std::find(ordered_.begin(), ordered_.end(), relative->second);
    if (it != ordered_.end()) pos = relative->first ? it : it + 1;
  } else if (relative && !relative->first) {
    pos = ordered_.end();
  } else {
    // In front of its own level.
    pos = std::find_if(ordered_.begin(), ordered_.end(), [&](Window* o) { return o->level() <= w.level(); });
  }
  ordered_.insert(pos, &w);
  sortByLevel();
  w.setVisibleFlag(true);
  host().windowDidOrderIn(w);
  if (!wasVisible) w.display();
}

void Application::windowOrderedOut(Window& w) {
  bool wasVisible = w.isVisible();
  std::erase(ordered_, &w);
  w.setVisibleFlag(false);
  if (key_ == &w) windowMadeKey(nullptr);
  if (wasVisible) host().windowDidOrderOut(w);
}

void Application::windowMadeKey(Window* w) {
  if (w == key_) return;
  Window* old = key_;
  key_ = w;
  // A field's caret shows only in the key window.
  for (Window* changed : {old, w})
    if (changed)
      if (View* responder = changed->firstResponder()) responder->setNeedsDisplay();
  if (old && old->delegate().windowDidResignKey) old->delegate().windowDidResignKey(*old);
  if (w) {
    host().windowDidBecomeKey(*w);
    if (w->delegate().windowDidBecomeKey) w->delegate().windowDidBecomeKey(*w);
  }
}

void Application::windowDestroyed(Window& w) {
  std::erase(ordered_, &w);
  if (key_ == &w) key_ = nullptr;
  for (auto& s : modalStack_)
    if (s->window == &w && !s->response) s->response = ModalResponse::abort;
  if (host_) host_->windowWillDestroy(w);
}

int Application::orderedIndexOf(const Window& w) const {
  auto it = std::find(ordered_.begin(), ordered_.end(), &w);
  return it == ordered_.end() ? -1 : static_cast<int>(it - ordered_.begin());
}

std::vector<Screen> Screen::screens() { return Application::shared().host().screens(); }

std::optional<Screen> Screen::mainScreen() {
  auto all = screens();
  if (all.empty()) return std::nullopt;
  if (Window* key = Application::shared().keyWindow()) {
    Point c{key->frame().midX(), key->frame().midY()};
    for (auto& s : all)
      if (s.frame.contains(c)) return s;
  }
  return all.front();
}

}  // namespace platform
