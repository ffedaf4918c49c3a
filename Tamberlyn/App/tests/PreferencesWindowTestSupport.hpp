// The settings window opened through the real application delegate over the tree and manager,
// headless. Fixtures add what their window needs through the hooks.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "Tamberlyn/App/LaunchParts.hpp"
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesConnectionsView.hpp"
#include "Tamberlyn/PreferencesWindow/PreferencesWindowController.hpp"
#include "platform/ui/Window.hpp"
#include "tests/support/app/statusmenu/TreeTestSupport.hpp"

namespace tamberlyn::testing {

class PreferencesWindowTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    root.setEnvironment("TAMBERLYN_RUN_DIR", (root.path() / "run").string());
    root.setEnvironment("TAMBERLYN_SYSTEM_DIR", (root.path() / "system").string());
    prepare();
    const LaunchParts standard = LaunchParts::standard();
    parts = std::make_shared<LaunchParts>();
    parts->showPreferencesWindow = standard.showPreferencesWindow;
    addParts(standard);
  }
  void TearDown() override {
    closeWindows();
    installed.reset();
    delegate.reset();
    drain();
    release();
    TreeTest::TearDown();
  }

  // Hooks: before the standard parts are made (environment, process-wide settings); the parts
  // taken from them beyond the window's own; the delegate before it is put in place; after it
  // is in place, before the window shows; the windows closed at the end; what is undone after.
  virtual void prepare() {}
  virtual void addParts(const LaunchParts&) {}
  virtual std::shared_ptr<ApplicationContext> delegateContext() { return app.context(); }
  virtual void prepareDelegate(TamberlynAppDelegate&) {}
  virtual void beforeShowing() {}
  virtual void closeWindows() {
    if (delegate && delegate->preferencesWindow) delegate->preferencesWindow->close();
  }
  virtual void release() {}

  // A manager that makes TreeConnections for the configurations it loads and updates the list
  // as the application's does.
  void useLoadingManager(const LaunchParts& standard) {
    VPNConnectionManager::Makers makers;
    makers.node = MenuObject::factory();
    makers.connection = [](const std::string& uid, std::shared_ptr<corvantis::VPNConfiguration> configuration,
                           std::weak_ptr<VPNGUIConnectionDelegate> delegate) -> std::shared_ptr<VPNGUIConnection> {
      auto openVPN = std::dynamic_pointer_cast<corvantis::OpenVPNConfiguration>(configuration);
      return VPNGUIConnection::make<TreeConnection>(uid, openVPN, delegate);
    };
    makers.updateConnectionsList = standard.managerMakers.updateConnectionsList;
    manager = VPNConnectionManager::create(makers);
    manager->menuStructure = tree;
    application.vpnConnectionManager = manager;
  }

  // Builds the tree, puts the application delegate in place and opens the window.
  void open(const platform::PropertyList::Array& order = {}) {
    build(order);
    delegate = std::make_shared<TamberlynAppDelegate>(delegateContext());
    delegate->vpnConnectionManager = manager;
    delegate->connectionSeparatorMenuitem = separator;
    delegate->launchParts = parts;
    prepareDelegate(*delegate);
    installed = std::make_unique<ScopedAppDelegate>(delegate);
    beforeShowing();
    delegate->showPreferences();
    drain();
  }
  PreferencesWindowController& controller() { return *delegate->preferencesWindow; }
  platform::Window& window() { return *controller().window(); }
  PreferencesConnectionsView& pane() { return *controller().connectionsView; }
  platform::OutlineView& list() { return *pane().accountList; }

  // How long `until` waits, the step the test clock moves each round (none when zero, for
  // work that runs off the main queue) and the pause between rounds.
  struct Pace {
    std::chrono::milliseconds limit;
    std::chrono::milliseconds clockStep;
    std::chrono::milliseconds pause;
  };
  Pace pace{std::chrono::seconds(5), std::chrono::milliseconds(20), std::chrono::milliseconds(1)};

  // Runs the loop, moving the test clock on, until the condition holds (animations step on it).
  bool until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + pace.limit;
    while (std::chrono::steady_clock::now() < deadline) {
      drain();
      if (done()) return true;
      if (pace.clockStep.count() > 0) clock->advance(pace.clockStep);
      std::this_thread::sleep_for(pace.pause);
    }
    return done();
  }

  std::shared_ptr<LaunchParts> parts;
  std::shared_ptr<TamberlynAppDelegate> delegate;
  std::unique_ptr<ScopedAppDelegate> installed;
};

}  // namespace tamberlyn::testing
