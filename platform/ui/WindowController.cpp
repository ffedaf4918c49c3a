#include "platform/ui/WindowController.hpp"

#include <map>

namespace platform {

namespace {
std::map<std::string, WindowController::Builder>& resources() {
  static std::map<std::string, WindowController::Builder> map;
  return map;
}
}  // namespace

void WindowController::registerWindowResource(const std::string& name, Builder builder) {
  resources()[name] = std::move(builder);
}

bool WindowController::hasWindowResource(const std::string& name) { return resources().count(name) > 0; }

WindowController::WindowController(std::string windowNibName) : nibName_(std::move(windowNibName)) {}

WindowController::WindowController(std::shared_ptr<Window> window) : window_(std::move(window)) {}

WindowController::~WindowController() = default;

const std::shared_ptr<Window>& WindowController::window() {
  if (!window_ && !loading_) {
    loading_ = true;
    loadWindow();
    loading_ = false;
    if (window_) windowDidLoad();
  }
  return window_;
}

void WindowController::setWindow(std::shared_ptr<Window> window) { window_ = std::move(window); }

void WindowController::loadWindow() {
  auto it = resources().find(nibName_);
  if (it == resources().end()) return;
  auto builder = it->second;  // a builder may register others
  window_ = builder(*this);
}

void WindowController::showWindow() {
  auto& w = window();
  if (!w) return;
  if (w->canBecomeKeyWindow())
    w->makeKeyAndOrderFront();
  else
    w->orderFront();
}

void WindowController::close() {
  if (window_) window_->close();
}

}  // namespace platform
