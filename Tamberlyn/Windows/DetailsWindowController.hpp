// The details window: one connection at a time (chosen in a pop-up whose menu mirrors the
// connection tree) with its state, addresses, connected time, rates and totals, DNS servers,
// ciphers, a traffic graph and its log, which can be saved or cleared. One controller for the
// whole run, made early in the launch; the window is built on first display.
//
// Threads. Updates come from the manager's callback work, the connections' traffic timers and
// log writers, and the main thread. `queue` alone guards the shown connection and is never held
// while waiting for the main thread; controls are read inside syncOnMain and written by blocks
// posted to the main queue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/WindowController.hpp"

namespace platform {
class Box;
class Button;
class DispatchQueue;
class ImageView;
class MenuItem;
class ScrollView;
class TextField;
class TextView;
class View;
}  // namespace platform

namespace tamberlyn {

class DetailsButtonCell;
class DetailsPopUpButtonCell;
class DetailsWindowGraphView;
class VPNConnectionManager;
class VPNGUIConnection;

class DetailsWindowController : public platform::WindowController {
 public:
  static constexpr const char* windowResourceName = "DetailsWindow";
  static constexpr const char* queueLabel = "com.corvantis.Tamberlyn.DetailsWindow.currentConnectionQueue";
  static constexpr const char* notAvailable = "N/A";

  DetailsWindowController();

  // Outlets, made with the window.
  std::shared_ptr<DetailsPopUpButtonCell> connDropDownMenu;
  std::shared_ptr<platform::Box> viewArea;
  std::shared_ptr<platform::ImageView> statusImage;
  std::shared_ptr<platform::TextField> statusField, clientIPField, serverIPField, connectedTimeField;
  std::shared_ptr<platform::TextField> graphAxisMax, graphAxisMin;
  std::shared_ptr<platform::TextField> dataRateInField, dataRateOutField, bytesInField, bytesOutField;
  std::shared_ptr<platform::TextField> dnsTextField, cryptoTextField;
  std::shared_ptr<platform::TextView> logTextField;
  std::shared_ptr<platform::ScrollView> logTextScrollView;
  std::shared_ptr<DetailsWindowGraphView> graphView;
  std::shared_ptr<platform::View> statsView, logView;
  std::shared_ptr<DetailsButtonCell> graphButton, statsButton, logButton;
  std::shared_ptr<platform::Button> graphSaveLogButton, graphClearLogButton;
  // The graph's legends.
  std::shared_ptr<platform::TextField> inRateTextField, outRateTextField;

  const std::shared_ptr<platform::DispatchQueue> queue;

  // The connection shown, read on `queue`.
  std::shared_ptr<VPNGUIConnection> currentConnection() const;

  // Floating or normal by "DetailsOnTop", then forward and key.
  void showWindow() override;

  // Page buttons and log buttons.
  void showGraph();
  void showStats();
  void showLog();
  void clearLog();
  void saveLog();
  // The action of every connection item of the pop-up's menu.
  virtual void selectedConnectionChanged(platform::MenuItem& sender);

  // Main thread: shows the connection, on its log page or its graph page.
  void show(const std::shared_ptr<VPNGUIConnection>& connection, bool log);
  // Refreshes every field: for the connection given only when it is the one shown; with none,
  // for the manager's current connection.
  virtual void updateDetails(const std::shared_ptr<VPNGUIConnection>& connection);
  // One traffic reading (bytes per second) of a connection; only the shown one counts.
  virtual void updateTraffic(std::uint64_t bytesIn, std::uint64_t bytesOut,
                             const std::shared_ptr<VPNGUIConnection>& connection);
  void updateLog(const std::shared_ptr<VPNGUIConnection>& connection);

  // The texts of a refresh; `preferIPv6` is the "MenuDisplayIPAddress" setting being "ipv6".
  struct DetailTexts {
    std::string status, connectedTime, clientIP, serverIP, rateIn, rateOut, bytesIn, bytesOut, dns, crypto;
  };
  static DetailTexts detailTexts(const VPNGUIConnection& connection, bool preferIPv6);
  // 0.0 at the top of the log, 1.0 at its end; 0.0 when it all fits.
  double logScrollerPosition() const;
  // The folder the save panel starts in.
  static std::filesystem::path desktopFolder();

 protected:
  void windowDidLoad() override;

 private:
  void setCurrentConnection(const std::shared_ptr<VPNGUIConnection>& connection);
  void showTab(const std::shared_ptr<platform::View>& view, const std::shared_ptr<DetailsButtonCell>& button);
  void setLogText(const std::string& text);
  // The graph's legends show the rates as the statistics do; main thread.
  void setLegends(const std::string& in, const std::string& out);
  // The connection of the pop-up's displayed item; main thread.
  std::shared_ptr<VPNGUIConnection> displayedConnection() const;
  std::shared_ptr<DetailsWindowController> self();

  std::shared_ptr<VPNGUIConnection> currentConnection_;  // on queue
};

// What the windows take from the running application, which sets it (Tamberlyn/App): the
// manager, the one details window and the details menu. Each is asked when it is needed, so
// what the launch makes later is seen; an unset one answers nothing.
struct DetailsApplication {
  std::function<std::shared_ptr<VPNConnectionManager>()> manager;
  std::function<std::shared_ptr<DetailsWindowController>()> detailsWindow;
  std::function<std::shared_ptr<platform::Menu>()> detailsWindowMenu;
  // The connection tree behind the pop-up (the status menu's): the node an item of the details
  // menu stands for, by its name (a connection node's is its uid) and its own item; and a
  // connection's item.
  struct Node {
    std::string name;
    std::shared_ptr<platform::MenuItem> item;
  };
  std::function<std::optional<Node>(const platform::MenuItem& item)> nodeOfItem;
  std::function<std::shared_ptr<platform::MenuItem>(const std::string& uid)> itemOfConnection;
};
void setDetailsApplication(DetailsApplication application);
DetailsApplication detailsApplication();

// What the application's "Details…" does: shows its details window with the details menu in
// its pop-up, then refreshes it for the manager's current connection. Main thread.
void showDetailsWindow();

// The connection's item in the details pop-up menu (its tree node's); main thread.
std::shared_ptr<platform::MenuItem> detailsMenuItem(const VPNGUIConnection& connection);

}  // namespace tamberlyn
