// The welcome window of the first run (or of every launch with "DisplayWelcome"): it floats,
// offers the maker's getting-started and support pages, and when it closes offers once to
// import the connections of another VPN client, then sets up the notifications.
//
//   auto welcome = std::make_shared<tamberlyn::WelcomeWindowController>(importer);
//   welcome->showWindow();
//
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/View.hpp"
#include "platform/ui/WindowController.hpp"

namespace platform {
class Button;
class ImageView;
class TrackingArea;
}  // namespace platform

namespace tamberlyn {

// A large button that lights up while the pointer is over it.
class WelcomeWindowButton : public platform::View {
 public:
  explicit WelcomeWindowButton(platform::Rect frame = {}) : View(frame) {}
  std::string className() const override { return "WelcomeWindowButton"; }

  std::shared_ptr<platform::ImageView> backgroundImage;
  std::shared_ptr<platform::TrackingArea> trackingArea;
  bool mouseInside = false;

  void updateTrackingAreas();
  void mouseEntered(const platform::Event& e) override;
  void mouseExited(const platform::Event& e) override;
  // The whole button takes the press, not the label or the image under the pointer.
  platform::View* hitTest(platform::Point pointInSuperview) override;
  void mouseDown(const platform::Event&) override {}

 protected:
  void viewDidMoveToSuperview() override { updateTrackingAreas(); }
  // Opens the page in the browser when the press ends inside the button.
  void openPageIfInside(const std::string& path);
};

class WelcomeGettingStarted : public WelcomeWindowButton {
 public:
  static constexpr const char* pagePath = "/support/getting_started/";
  using WelcomeWindowButton::WelcomeWindowButton;
  std::string className() const override { return "WelcomeGettingStarted"; }
  void mouseUp(const platform::Event&) override { openPageIfInside(pagePath); }
};

class WelcomeDocumentation : public WelcomeWindowButton {
 public:
  static constexpr const char* pagePath = "/support/";
  using WelcomeWindowButton::WelcomeWindowButton;
  std::string className() const override { return "WelcomeDocumentation"; }
  void mouseUp(const platform::Event&) override { openPageIfInside(pagePath); }
};

class WelcomeWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "WelcomeWindow";
  static constexpr const char* windowTitle = "Welcome to Tamberlyn";
  // The other client's importer: with countOnly it only counts that client's connections,
  // without it asks the user and imports; either way the number of connections it found.
  using Importer = std::function<std::int64_t(bool countOnly)>;

  explicit WelcomeWindowController(Importer importer = {});

  std::shared_ptr<WelcomeGettingStarted> gettingStartedButton;
  std::shared_ptr<WelcomeDocumentation> documentationButton;
  std::shared_ptr<platform::Button> closeButton;

  void closeButtonClicked() { close(); }
  // The closing steps: the one-time import offer, then the notifications.
  void windowWillClose();

 protected:
  void windowDidLoad() override;

 private:
  Importer importer_;
  bool closed_ = false;
};

}  // namespace tamberlyn
