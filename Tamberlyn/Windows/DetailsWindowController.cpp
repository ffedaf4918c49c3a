/*
 * Builds the details window in code and keeps its graph, statistics and log pages in step with one
 * VPN connection. The chosen connection lives in currentConnection_, reached through the private
 * queue, while the pop-up's item says which one is on display. Choosing a connection sets both and
 * then calls updateDetails, which turns the connection into texts on the calling thread and posts
 * them to the views on the main queue. Later traffic and log updates are dropped unless they
 * concern the current connection. Links to the rest of the application come as callbacks in
 * DetailsApplication, which may be unset.
 */
#include "Tamberlyn/Windows/DetailsWindowController.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <span>

#include "CorvantisCore/Core/DispatchHelpers.hpp"
#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"
#include "Tamberlyn/Connections/VPNGUIConnection.hpp"
#include "Tamberlyn/Shell/Application.hpp"
#include "Tamberlyn/Shell/UserSettings.hpp"
#include "Tamberlyn/Windows/DetailsControls.hpp"
#include "Tamberlyn/Windows/DetailsWindowGraphView.hpp"
#include "Tamberlyn/Windows/PromptControls.hpp"
#include "Tamberlyn/Windows/TamberlynUI.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/AtomicFile.hpp"
#include "platform/foundation/LocalizedString.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/Box.hpp"
#include "platform/ui/ImageView.hpp"
#include "platform/ui/Menu.hpp"
#include "platform/ui/SavePanel.hpp"
#include "platform/ui/ScrollView.hpp"
#include "platform/ui/TextView.hpp"

namespace tamberlyn {

namespace fs = std::filesystem;
using platform::Color;
using platform::localizedString;
using platform::Rect;
using State = VPNGUIConnection::State;

namespace {

constexpr int kNormalWindowLevelKey = 4;
constexpr int kFloatingWindowLevelKey = 5;
constexpr double kMinimumLogButtonWidth = 80;
// Lowest value for the top of the graph's axis label, so an idle connection is not labelled with a
// tiny maximum.
constexpr std::uint64_t kAxisFloor = 1024;

std::string rateText(const char* direction, std::uint64_t bytesPerSecond) {
  return localizedString(direction) + ": " + corvantis::NetworkInterface::formattedBytesPerSecond(bytesPerSecond);
}

std::string bytesText(std::uint64_t bytes) { return corvantis::NetworkInterface::formatted(bytes); }

Color stateColor(State state) {
  if (state == State::connected) return Color::rgba(74.0 / 255, 178.0 / 255, 213.0 / 255, 1.0);
  if (state == State::connecting) return Color::systemOrangeColor();
  return Color::whiteColor();
}

// Guards the installed callbacks. Being a function-local static, it is constructed on first use
// and does not depend on the initialization order of other files.
std::mutex& applicationMutex() {
  static std::mutex m;
  return m;
}
DetailsApplication& installedApplication() {
  static DetailsApplication a;
  return a;
}

std::shared_ptr<VPNConnectionManager> manager() {
  // Works on a copy, so the callback runs after the lock is released and may itself call
  // detailsApplication without locking the mutex twice.
  auto app = detailsApplication();
  return app.manager ? app.manager() : nullptr;
}

std::shared_ptr<VPNGUIConnection> connectionWithUid(const std::string& uid) {
  auto m = manager();
  if (!m) return nullptr;
  std::shared_ptr<VPNGUIConnection> found;
  // The lookup runs on the manager's own queue. Because sync returns after the block has finished,
  // `found` can be captured by reference.
  m->connectionsQueue->sync([&] { found = m->connection(uid); });
  return found;
}

// The tree node a details item stands for.
std::optional<DetailsApplication::Node> itemNode(const platform::MenuItem* item) {
  if (!item) return std::nullopt;
  auto app = detailsApplication();
  return app.nodeOfItem ? app.nodeOfItem(*item) : std::nullopt;
}

std::uint64_t largestOf(const std::vector<std::uint64_t>& samples) {
  // An empty history counts as 0; max_element would return end(), which must not be dereferenced.
  return samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
}

// --- the window resource ---------------------------------------------------------------------------

std::shared_ptr<platform::TextField> field(platform::View& in, Rect frame, double size = 12) {
  auto f = prompt::label("", frame);
  f->setFont(platform::Font::systemFont(size));
  f->setTextColor(Color::whiteColor());
  in.addSubview(f);
  return f;
}

void caption(platform::View& in, const std::string& text, Rect frame) {
  auto l = prompt::label(localizedString(text), frame);
  l->setFont(platform::Font::boldSystemFont(12));
  l->setTextColor(Color::white(0.75));
  l->setAlignment(platform::TextAlignment::right);
  in.addSubview(l);
}

std::shared_ptr<platform::Window> buildDetailsWindow(platform::WindowController& owner) {
  // The builder fills the controller's fields directly. The reference cast throws std::bad_cast if
  // the resource is loaded for another kind of controller.
  auto& c = dynamic_cast<DetailsWindowController&>(owner);
  auto window = std::make_shared<platform::Window>(
      Rect(0, 0, 480, 420), platform::WindowStyleMask::titled | platform::WindowStyleMask::closable |
                                platform::WindowStyleMask::miniaturizable);
  window->setTitle(localizedString("Tamberlyn Details"));
  window->setClosesOnEscape(true);
  window->setBackgroundColor(Color::white(0.16));
  auto& content = *window->contentView();
  // Light on dark, whatever the system's look; the page box alone is switched to the light look.
  content.setAppearance(platform::Appearance::darkAqua());

  c.statusImage = std::make_shared<platform::ImageView>(Rect(20, 378, 24, 24));
  content.addSubview(c.statusImage);
  c.connDropDownMenu = std::make_shared<DetailsPopUpButtonCell>(Rect(52, 374, 408, 32));
  // The window's buttons belong to the controller, so a strong pointer in their actions would form
  // a cycle and keep it alive. shared_from_this needs an owning shared_ptr, so the window cannot
  // be built inside the constructor.
  std::weak_ptr<DetailsWindowController> weak =
      std::static_pointer_cast<DetailsWindowController>(c.shared_from_this());
  content.addSubview(c.connDropDownMenu);

  // These masks, 12 for showing state and 14 for highlighting, are the pair for which looksOn
  // follows the button's state, so a page button keeps its colouring after the mouse is released.
  auto pageButton = [&](const char* title, double x, void (DetailsWindowController::*action)()) {
    auto b = DetailsButtonCell::decoded({x, 340, 100, 24}, localizedString(title), DetailsButtonCell::texturedRoundedBezel,
                                        DetailsButtonCell::changeGrayCellMask | DetailsButtonCell::changeBackgroundCellMask,
                                        DetailsButtonCell::changeGrayCellMask | DetailsButtonCell::changeBackgroundCellMask |
                                            DetailsButtonCell::pushInCellMask);
    // The member pointer is called on a locked controller; if that is already gone, the click does
    // nothing.
    b->setAction([weak, action](platform::Control&) {
      if (auto s = weak.lock()) (s.get()->*action)();
    });
    content.addSubview(b);
    return b;
  };
  c.graphButton = pageButton("Graph", 20, &DetailsWindowController::showGraph);
  c.statsButton = pageButton("Statistics", 130, &DetailsWindowController::showStats);
  c.logButton = pageButton("Log", 240, &DetailsWindowController::showLog);

  c.viewArea = std::make_shared<platform::Box>(Rect(20, 52, 440, 280));
  c.viewArea->setBoxType(platform::BoxType::custom);
  c.viewArea->setFillColor(Color::white(0.1));
  c.viewArea->setBorderColor(Color::white(0.3));
  content.addSubview(c.viewArea);

  // Graph page: the graph itself, its legends below the curves, the axis labels at its right.
  c.graphView = std::make_shared<DetailsWindowGraphView>(Rect(0, 0, 438, 278));
  c.inRateTextField = field(*c.graphView, {13, 0, 100, 14}, 10);
  c.outRateTextField = field(*c.graphView, {130, 0, 100, 14}, 10);
  // The graph view and the controller hold the same two legend fields, so a text set through
  // setLegends appears on the graph.
  c.graphView->inRateTextField = c.inRateTextField;
  c.graphView->outRateTextField = c.outRateTextField;
  c.graphAxisMax = field(*c.graphView, {372, 250, 62, 14}, 10);
  c.graphAxisMin = field(*c.graphView, {372, 24, 62, 14}, 10);
  c.graphView->awakeFromNib();

  // Statistics page: a caption and a value per row.
  c.statsView = std::make_shared<platform::View>(Rect(0, 0, 438, 278));
  // Each row pairs a caption with the address of the field to fill, and the order here is the
  // order on the page. The empty caption leaves the outgoing rate directly below the incoming one
  // without a label of its own.
  const std::pair<const char*, std::shared_ptr<platform::TextField>*> rows[] = {
      {"Status:", &c.statusField},       {"Client IP:", &c.clientIPField},     {"Server IP:", &c.serverIPField},
      {"Connected:", &c.connectedTimeField}, {"Rate:", &c.dataRateInField},   {"", &c.dataRateOutField},
      {"Received:", &c.bytesInField},    {"Sent:", &c.bytesOutField},          {"DNS:", &c.dnsTextField},
      {"Encryption:", &c.cryptoTextField},
  };
  // Rows go down in steps of 24: 248, 224, and so on to 32 for the tenth.
  double y = 248;
  for (const auto& [title, target] : rows) {
    if (*title) caption(*c.statsView, title, {10, y, 110, 16});
    *target = field(*c.statsView, {128, y, 300, 16});
    y -= 24;
  }
  c.statusField->setFont(platform::Font::boldSystemFont(12));
  // Two ciphers with their key sizes take up to three lines.
  c.cryptoTextField->setUsesSingleLineMode(false);
  c.cryptoTextField->setLineBreakMode(platform::LineBreakMode::byWordWrapping);
  c.cryptoTextField->setMaximumNumberOfLines(3);
  // After ten rows y is 8, so this frame runs from -4 to 48. Its top edge stays where the
  // single-line row had it, 32 + 16 = 48, and the added height goes downwards. Adding a row above
  // changes y and moves this frame too.
  c.cryptoTextField->setFrame({128, y - 12, 300, 52});

  // Log page.
  c.logView = std::make_shared<platform::View>(Rect(0, 0, 438, 278));
  c.logTextScrollView = std::make_shared<platform::ScrollView>(Rect(0, 0, 438, 278));
  c.logTextScrollView->setHasVerticalScroller(true);
  // The stand-in's clip view does not clip by itself; the log would draw over the window.
  c.logTextScrollView->contentView()->layer().masksToBounds = true;
  c.logTextField = std::make_shared<platform::TextView>(Rect(0, 0, 438, 278));
  c.logTextField->setEditable(false);
  c.logTextField->setBackgroundColor(Color::white(0.08));
  c.logTextField->setTextColor(Color::white(0.9));
  c.logTextScrollView->setDocumentView(c.logTextField);
  c.logView->addSubview(c.logTextScrollView);

  // The box shows one page at a time; the other two stay alive through the controller's fields
  // until a page button swaps them in.
  c.viewArea->setContentView(c.graphView);

  // The lower buttons are plain platform buttons. Their widths here are provisional: windowDidLoad
  // widens them to fit the translated titles.
  auto button = [&](const char* title, void (DetailsWindowController::*action)()) {
    auto b = platform::Button::buttonWithTitle(localizedString(title), [weak, action](platform::Control&) {
      if (auto s = weak.lock()) (s.get()->*action)();
    });
    content.addSubview(b);
    return b;
  };
  c.graphSaveLogButton = button("Save", &DetailsWindowController::saveLog);
  c.graphSaveLogButton->setFrame({20, 12, 60, 28});
  c.graphClearLogButton = button("Clear", &DetailsWindowController::clearLog);
  c.graphClearLogButton->setFrame({400, 12, 60, 28});
  return window;
}

}  // namespace

// --- the connection's item -----------------------------------------------------------------------

void setDetailsApplication(DetailsApplication application) {
  std::lock_guard guard(applicationMutex());
  installedApplication() = std::move(application);
}

// Returns a copy made under the lock, so callers can test and run the callbacks without holding
// it, even if another thread installs a new set meanwhile.
DetailsApplication detailsApplication() {
  std::lock_guard guard(applicationMutex());
  return installedApplication();
}

void showDetailsWindow() {
  auto app = detailsApplication();
  auto details = app.detailsWindow ? app.detailsWindow() : nullptr;
  if (!details) return;
  // The order matters: the pop-up field is filled when the window is built, and the menu must be
  // in place before updateDetails selects the current connection's item in it.
  details->showWindow();
  if (details->connDropDownMenu)
    details->connDropDownMenu->setMenu(app.detailsWindowMenu ? app.detailsWindowMenu() : nullptr);
  details->updateDetails(nullptr);
}

// Finds the item by the connection's uid. The result is null when no callback is installed, and
// callers pass it on to the pop-up as it is.
std::shared_ptr<platform::MenuItem> detailsMenuItem(const VPNGUIConnection& connection) {
  auto app = detailsApplication();
  return app.itemOfConnection ? app.itemOfConnection(connection.uid) : nullptr;
}

// --- controller ----------------------------------------------------------------------------------

DetailsWindowController::DetailsWindowController()
    : WindowController((prompt::registerResource(windowResourceName, buildDetailsWindow), windowResourceName)),
      queue(platform::DispatchQueue::create(queueLabel)) {}

// A strong pointer for blocks posted to the main queue, so the controller outlives work that is
// still waiting there.
std::shared_ptr<DetailsWindowController> DetailsWindowController::self() {
  return std::static_pointer_cast<DetailsWindowController>(shared_from_this());
}

// Reads and writes of currentConnection_ both go through `queue`, because updates may compare it
// away from the main thread while the user picks another connection.
std::shared_ptr<VPNGUIConnection> DetailsWindowController::currentConnection() const {
  return queue->syncResult([&] { return currentConnection_; });
}

void DetailsWindowController::setCurrentConnection(const std::shared_ptr<VPNGUIConnection>& connection) {
  queue->sync([&] { currentConnection_ = connection; });
}

void DetailsWindowController::windowDidLoad() {
  // The pop-up shows the item given to setMenuItem, which updateDetails later compares with the
  // connection's item.
  connDropDownMenu->setUsesItemFromMenu(false);
  logTextField->setFont(platform::Font("Monaco", 10));
  showTab(graphView, statsButton);
  viewArea->setAppearance(platform::Appearance::aqua());
  const Rect save = graphSaveLogButton->frame();
  // Save keeps its left edge and grows to the right: with a title that needs 60 points it becomes
  // {20, 12, 80, 28}.
  graphSaveLogButton->setFrame(
      {save.x(), save.y(), std::max(graphSaveLogButton->intrinsicContentSize().width, kMinimumLogButtonWidth), save.height()});
  const Rect clear = graphClearLogButton->frame();
  const double width = std::max(graphClearLogButton->intrinsicContentSize().width, kMinimumLogButtonWidth);
  // Clear keeps its right edge instead. With x 400 and width 60 that edge is 460, so a width of 80
  // puts x at 380.
  graphClearLogButton->setFrame({clear.maxX() - width, clear.y(), width, clear.height()});
}

void DetailsWindowController::showWindow() {
  WindowController::showWindow();
  const auto& w = window();
  if (!w) return;
  // The setting is read at each showing, so a change takes effect the next time the window is
  // shown.
  const bool onTop = UserSettings::shared()->detailsOnTop.wrappedValue();
  w->setLevel(platform::windowLevelForKey(onTop ? kFloatingWindowLevelKey : kNormalWindowLevelKey));
  platform::Application::shared().activateIgnoringOtherApps(true);
  w->makeKeyAndOrderFront();
}

// --- pages ---------------------------------------------------------------------------------------

void DetailsWindowController::showTab(const std::shared_ptr<platform::View>& view,
                                      const std::shared_ptr<DetailsButtonCell>& button) {
  // `button` belongs to the other page, not to `view`: showGraph passes statsButton and showStats
  // passes graphButton. It and logButton are switched on, which looksOn turns into the lighter
  // colours, so the lighter buttons are those of pages not in view.
  viewArea->setContentView(view);
  button->setState(platform::ControlState::on);
  logButton->setState(platform::ControlState::on);
}

void DetailsWindowController::showGraph() {
  if (window()) showTab(graphView, statsButton);
}

void DetailsWindowController::showStats() {
  if (window()) showTab(statsView, graphButton);
}

void DetailsWindowController::showLog() {
  if (!window()) return;
  viewArea->setContentView(logView);
  // The log opens at its newest lines. Texts shorter than two characters are not scrolled.
  if (logTextField->string().size() >= 2) logTextField->scrollToEndOfDocument();
  graphButton->setState(platform::ControlState::on);
  statsButton->setState(platform::ControlState::on);
}

// --- choosing ------------------------------------------------------------------------------------

void DetailsWindowController::selectedConnectionChanged(platform::MenuItem& sender) {
  auto node = itemNode(&sender);
  if (!node) return;
  // The pop-up's item and the current connection are both set before updateDetails, which returns
  // early if there is no current connection or the item does not match. The node's name serves as
  // the connection's uid.
  if (connDropDownMenu) connDropDownMenu->setMenuItem(node->item.get());
  auto connection = connectionWithUid(node->name);
  if (!connection) return;
  setCurrentConnection(connection);
  updateDetails(connection);
}

void DetailsWindowController::show(const std::shared_ptr<VPNGUIConnection>& connection, bool log) {
  if (!connection || !window()) return;
  auto item = detailsMenuItem(*connection);
  // Does the same for a connection chosen in code, with one more step: the item is also selected
  // in the menu, since no click has done so.
  connDropDownMenu->setMenuItem(item.get());
  connDropDownMenu->selectItem(item.get());
  setCurrentConnection(connection);
  updateDetails(connection);
  if (log)
    showLog();
  else
    showGraph();
}

std::shared_ptr<VPNGUIConnection> DetailsWindowController::displayedConnection() const {
  // Goes by the pop-up's item and not by currentConnection_, so Save and Clear act on the
  // connection the user sees named. Null when no item is set or its node has no connection.
  auto node = connDropDownMenu ? itemNode(connDropDownMenu->menuItem()) : std::nullopt;
  return node ? connectionWithUid(node->name) : nullptr;
}

// --- refreshing ----------------------------------------------------------------------------------

DetailsWindowController::DetailTexts DetailsWindowController::detailTexts(const VPNGUIConnection& connection,
                                                                          bool preferIPv6) {
  DetailTexts t;
  const State state = connection.stateWithReason().state;
  t.status = localizedString(VPNGUIConnection::rawValue(state));
  // Zero rates and totals are filled in first, so the early return for a disconnected connection
  // still leaves each text set.
  t.rateIn = rateText("In", 0);
  t.rateOut = rateText("Out", 0);
  t.bytesIn = t.bytesOut = bytesText(0);
  if (state == State::disconnected) {
    t.connectedTime = t.clientIP = t.serverIP = t.dns = t.crypto = notAvailable;
    return t;
  }
  t.connectedTime = connection.connectedTimeDescription();
  if (t.connectedTime.empty()) t.connectedTime = notAvailable;
  // The preference decides which family is tried first; the other is the fallback, so an IPv4-only
  // connection still shows its address when IPv6 is preferred.
  const auto& first = preferIPv6 ? connection.ipv6Address : connection.ipv4Address;
  const auto& second = preferIPv6 ? connection.ipv4Address : connection.ipv6Address;
  t.clientIP = first ? first->address() : second ? second->address() : notAvailable;
  // The server's address does not follow the preference: IPv4 wins whenever it is known.
  const auto& server = connection.serverExternalIPv4Address ? connection.serverExternalIPv4Address
                                                            : connection.serverExternalIPv6Address;
  t.serverIP = server ? server->string(false) : notAvailable;
  t.rateIn = rateText("In", connection.currentTrafficRateIn().value_or(0));
  t.rateOut = rateText("Out", connection.currentTrafficRateOut().value_or(0));
  // The total is the earlier traffic plus the latest counter, with a missing part counted as 0:
  // 5000 before and 1200 now show as 6200 bytes.
  t.bytesIn = bytesText(connection.priorTotalTrafficIn().value_or(0) + connection.lastTrafficIn().value_or(0));
  t.bytesOut = bytesText(connection.priorTotalTrafficOut().value_or(0) + connection.lastTrafficOut().value_or(0));
  // The separator goes in front of each server but the first. Without servers the text stays
  // empty, not notAvailable.
  for (const auto& server : connection.dnsServers.value_or(std::vector<corvantis::IPAddress>{}))
    t.dns += (t.dns.empty() ? "" : ", ") + server.string(false);
  const auto data = connection.cipherDescription();
  const auto control = connection.controlCipherDescription();
  // Both ciphers must be known; with one of them missing the whole row reads notAvailable.
  t.crypto = data && control ? "Data Channel: " + *data + ", Control Channel: " + *control : notAvailable;
  return t;
}

void DetailsWindowController::updateDetails(const std::shared_ptr<VPNGUIConnection>& given) {
  // A given connection is refreshed only if the pop-up shows it. Null means the manager's current
  // connection, which then also becomes the chosen one here.
  std::shared_ptr<VPNGUIConnection> connection = given;
  bool proceed = false;
  if (connection) {
    if (!currentConnection()) return;
    // The pop-up is read on the main thread. Waiting for the answer allows `proceed` to be
    // captured by reference and decides whether the texts are built at all.
    corvantis::syncOnMain([&] {
      if (!isWindowLoaded() || !connDropDownMenu) return;
      auto item = detailsMenuItem(*connection);
      // Two null pointers also match, so a connection without an item passes while the pop-up has
      // none.
      proceed = connDropDownMenu->menuItem() == item.get();
    });
  } else {
    auto m = manager();
    if (!m) return;
    m->connectionsQueue->sync([&] { connection = m->currentConnection(); });
    if (!connection) return;
    // This must come before updateLog at the end, which ignores a connection that is not the
    // current one.
    setCurrentConnection(connection);
    corvantis::syncOnMain([&] {
      if (!isWindowLoaded() || !connDropDownMenu) return;
      auto item = detailsMenuItem(*connection);
      connDropDownMenu->setMenuItem(item.get());
      connDropDownMenu->selectItem(item.get());
      proceed = true;
    });
  }
  if (!proceed) return;

  const bool preferIPv6 = UserSettings::shared()->menuDisplayIPAddress.wrappedValue() == "ipv6";
  const DetailTexts t = detailTexts(*connection, preferIPv6);
  // The block owns copies of the texts and strong pointers to controller and connection, since it
  // may run after this method has returned.
  platform::DispatchQueue::main()->async([self = self(), connection, t] {
    self->statusField->setStringValue(t.status);
    self->connectedTimeField->setStringValue(t.connectedTime);
    self->clientIPField->setStringValue(t.clientIP);
    self->serverIPField->setStringValue(t.serverIP);
    self->dataRateInField->setStringValue(t.rateIn);
    self->dataRateOutField->setStringValue(t.rateOut);
    self->setLegends(t.rateIn, t.rateOut);
    // The axis labels stay blank until updateTraffic brings the first sample and sets them.
    self->graphAxisMax->setStringValue("");
    self->graphAxisMin->setStringValue("");
    self->bytesInField->setStringValue(t.bytesIn);
    self->bytesOutField->setStringValue(t.bytesOut);
    self->dnsTextField->setStringValue(t.dns);
    self->cryptoTextField->setStringValue(t.crypto);
    // Read again when the block runs, so the colour and the graph follow the state at that moment,
    // not the one the texts were built from.
    const State state = connection->stateWithReason().state;
    self->statusField->setTextColor(stateColor(state));
    if (state != State::disconnected) {
      self->graphView->setTrafficRates(connection->trafficInRates().value_or(std::vector<std::uint64_t>{}),
                                       connection->trafficOutRates().value_or(std::vector<std::uint64_t>{}));
    } else {
      // Filling both histories with zeros flattens the curves. The lists are assigned directly
      // here, so the redraw has to be requested by hand.
      self->graphView->trafficRatesInList.assign(DetailsWindowGraphView::historyLength, 0);
      self->graphView->trafficRatesOutList.assign(DetailsWindowGraphView::historyLength, 0);
      self->graphView->setNeedsDisplay();
    }
  });
  updateLog(connection);
}

void DetailsWindowController::updateTraffic(std::uint64_t bytesIn, std::uint64_t bytesOut,
                                            const std::shared_ptr<VPNGUIConnection>& connection) {
  // The two numbers are rates per second, as rateText shows them; the totals are taken from the
  // connection.
  if (!connection || currentConnection() != connection) return;
  std::string time = connection->connectedTimeDescription();
  if (time.empty()) time = notAvailable;
  const std::string in = rateText("In", bytesIn), out = rateText("Out", bytesOut);
  const std::string totalIn =
      bytesText(connection->priorTotalTrafficIn().value_or(0) + connection->lastTrafficIn().value_or(0));
  const std::string totalOut =
      bytesText(connection->priorTotalTrafficOut().value_or(0) + connection->lastTrafficOut().value_or(0));
  platform::DispatchQueue::main()->async([self = self(), connection, bytesIn, bytesOut, time, in, out, totalIn, totalOut] {
    // Checked a second time because the user may have picked another connection while the block
    // was waiting; its sample would otherwise land in the wrong graph.
    if (!self->isWindowLoaded() || self->currentConnection() != connection) return;
    self->connectedTimeField->setStringValue(time);
    self->dataRateInField->setStringValue(in);
    self->dataRateOutField->setStringValue(out);
    self->setLegends(in, out);
    self->graphView->addTrafficRates(bytesIn, bytesOut);
    // Computed after the new sample is added, so that sample counts. Both curves share one scale:
    // peaks of 300 and 900 give 1024, while a peak of 5000 gives 5000.
    const std::uint64_t top = std::max({largestOf(self->graphView->trafficRatesInList),
                                        largestOf(self->graphView->trafficRatesOutList), kAxisFloor});
    self->graphAxisMax->setStringValue(bytesText(top));
    self->graphAxisMin->setStringValue("0");
    self->bytesInField->setStringValue(totalIn);
    self->bytesOutField->setStringValue(totalOut);
  });
}

void DetailsWindowController::setLegends(const std::string& in, const std::string& out) {
  // The graph's legend fields are its own, beside the statistics' rate fields.
  if (inRateTextField) inRateTextField->setStringValue(in);
  if (outRateTextField) outRateTextField->setStringValue(out);
}

void DetailsWindowController::updateLog(const std::shared_ptr<VPNGUIConnection>& connection) {
  // The contents are read on the calling thread; just the finished text is moved to the main
  // queue.
  if (!connection || currentConnection() != connection) return;
  std::string text = connection->logContents();
  platform::DispatchQueue::main()->async([self = self(), text = std::move(text)] { self->setLogText(text); });
}

double DetailsWindowController::logScrollerPosition() const {
  if (!logTextScrollView || !logTextScrollView->documentView()) return 0.0;
  const Rect visible = logTextScrollView->documentVisibleRect();
  // The distance the view can scroll. A document 1000 high in a view of 278 leaves 722, so an
  // offset of 361 is position 0.5. A log that fits whole gives 0, which also avoids dividing by
  // zero.
  const double range = logTextScrollView->documentView()->frame().height() - visible.height();
  if (range <= 0) return 0.0;
  return std::clamp(visible.y() / range, 0.0, 1.0);
}

void DetailsWindowController::setLogText(const std::string& text) {
  if (!isWindowLoaded()) return;
  // Taken before the text is replaced, because the new text changes the document's height and with
  // it the position.
  const double position = logScrollerPosition();
  logTextField->setString(text);
  // Exact comparison works because the position is clamped to these ends. A view at either end, or
  // a log that fits whole, jumps to the newest lines; a reader in the middle is not moved to the
  // end.
  if ((position == 0.0 || position == 1.0) && text.size() >= 2) logTextField->scrollToEndOfDocument();
}

// --- the log's buttons ---------------------------------------------------------------------------

void DetailsWindowController::clearLog() {
  auto connection = displayedConnection();
  // clearLog empties the log on its queue and publishes the change, which refreshes this view.
  if (connection) connection->clearLog();
}

fs::path DetailsWindowController::desktopFolder() {
  const char* home = std::getenv("HOME");
  // An unset or empty HOME gives /Desktop.
  return fs::path(home && *home ? home : "/") / "Desktop";
}

void DetailsWindowController::saveLog() {
  auto connection = displayedConnection();
  if (!connection) return;
  // The text is fixed before the panel opens, so lines logged while the user chooses a name are
  // not in the file.
  std::string text = connection->logContents();
  if (Application::isCustomerEdition())
    if (auto global = VPNConnectionManager::readGlobalLog())
      text += "\n\nStatic Log:\n" + *global + "\n\nEnd Static Log\n";

  auto panel = platform::SavePanel::savePanel();
  panel->setAllowedFileExtensions({"txt"});
  panel->setNameFieldLabel(localizedString("Save As:"));
  panel->setDirectoryURL(desktopFolder());
  panel->setNameFieldStringValue(connection->name() + " Log.txt");
  // Cancelling the panel ends here without a message, as does a panel that returns no location.
  if (panel->runModal() != platform::ModalResponse::ok || !panel->url()) return;

  // Written over the old file in one step, so that a failed save leaves the earlier log whole.
  const fs::path url = *panel->url();
  std::string error;
  // The text is written as raw bytes, with read access for everyone and write access for the
  // owner. Success returns at once, so the alert below appears after a failure, with the path
  // first and the error second.
  if (platform::writeFileAtomically(url, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                    0644, &error))
    return;
  TamberlynUI::showAlert(localizedString("The Log Could Not Be Saved"),
                         platform::format(localizedString("The log could not be written to \"%@\": %@"),
                                          url.string(), error),
                         localizedString("OK"));
}

}  // namespace tamberlyn
