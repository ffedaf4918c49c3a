// How long the status menu takes with one connection in the library and with many, on the
// headless host's 1440 x 900 screen: the menu's connection rows (disconnected, as a library
// shows them) and the application's rows below them, opened under the status item and drawn
// whole as the host draws its window. Each round builds each menu afresh, as at launch, and
// times the build, the first draw and the median of the redraws, for one connection, for the
// most that fit the screen without scrolling and for many; then a fresh process's start to its
// built menu with one connection and with many. Prints each round, the ratios and their medians.
// Not a test: built with the rest and run by hand.
//
//   build/Tamberlyn/StatusMenu/status-menu-benchmark [--connections 500] [--runs 40] [--rounds 5]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

#include "Tamberlyn/StatusMenu/MenuDisplaySettings.hpp"
#include "Tamberlyn/StatusMenu/TamberlynConnectionMenuItem.hpp"
#include "Tamberlyn/StatusMenu/TamberlynMenu.hpp"
#include "platform/ui/Application.hpp"
#include "platform/ui/DrawingCaches.hpp"
#include "platform/ui/HeadlessWindowHost.hpp"
#include "platform/ui/Image.hpp"

using namespace tamberlyn;
using Clock = std::chrono::steady_clock;

namespace {

class Library : public MenuRowConnection {
 public:
  explicit Library(std::string name) : name_(std::move(name)) {}
  std::optional<std::string> displayName() const override { return name_; }
  StateWithReason stateWithReason() const override { return {}; }
  std::optional<corvantis::IPNetwork> ipv4Address() const override { return std::nullopt; }
  std::optional<corvantis::IPNetwork> ipv6Address() const override { return std::nullopt; }
  std::string connectedTimeShortDescription() const override { return {}; }
  std::pair<std::string, std::string> trafficRateStrings() const override { return {"0 B", "0 B"}; }
  std::pair<std::string, std::string> menuTrafficTotalStrings() const override { return {"0 B", "0 B"}; }
  std::vector<std::uint64_t> trafficInRates() const override { return std::vector<std::uint64_t>(60, 0); }
  std::vector<std::uint64_t> trafficOutRates() const override { return std::vector<std::uint64_t>(60, 0); }

 private:
  std::string name_;
};

class Settings : public MenuDisplaySettings {
 public:
  std::string menuDisplayIPAddress() const override { return "ipv4"; }
  std::string menuDisplayTraffic() const override { return "totals"; }
  std::string menuGraphStyle() const override { return "bar"; }
  std::string menuBarIcons() const override { return "Default"; }
};

class StatusItem : public TamberlynMenuStatusItem {
 public:
  platform::Rect frame{1200, 876, 26, 24};
  std::optional<platform::Rect> statusWindowFrame() const override { return frame; }
  bool isMouseInside() const override { return false; }
  void startUpdateTimer() override {}
  void menuDidClose() override {}
};

struct Figures {
  double medianMs = 0;   // a redraw of the open menu
  double buildMs = 0;    // the menu's rows made, inserted and the menu opened
  double firstMs = 0;    // the first draw after that
  double panelHeight = 0;
  double menuHeight = 0;
  double rowHeight = 0;  // of a connection row
};

// The menu as the application builds it at launch: the connection rows, then its own rows.
std::shared_ptr<TamberlynMenu> buildMenu(int connections) {
  auto menu = TamberlynMenu::create();
  for (int i = 1; i <= connections; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Connection %03d", i);
    menu->insertItem(TamberlynConnectionMenuItem::create(std::make_shared<Library>(name), false, nullptr));
  }
  // The rows the application puts below them.
  menu->insertItem(TamberlynMenuItemSeparator::create());
  auto active = TamberlynMenuItem::create("0 Active Connections", nullptr, nullptr);
  active->setEnabled(false);
  menu->insertItem(active);
  menu->insertItem(TamberlynMenuItemSeparator::create());
  for (const char* title : {"Details…", "Settings…"}) menu->insertItem(TamberlynMenuItem::create(title, nullptr, nullptr));
  menu->insertItem(TamberlynMenuItemSeparator::create());
  menu->insertItem(TamberlynMenuItem::create("Quit Tamberlyn", nullptr, nullptr));
  return menu;
}

Figures drawOpenMenu(int connections, int runs) {
  const auto built = Clock::now();
  auto menu = buildMenu(connections);
  auto statusItem = std::make_shared<StatusItem>();
  menu->show({statusItem->frame.x() - 2, statusItem->frame.y() - 1}, nullptr, statusItem);
  const auto shown = Clock::now();
  platform::HeadlessWindowHost::renderWindow(*menu->menuWindow);
  const auto drawn = Clock::now();

  std::vector<double> times;
  for (int i = 0; i < runs + 3; ++i) {
    const auto start = Clock::now();
    auto image = platform::HeadlessWindowHost::renderWindow(*menu->menuWindow);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (i >= 3) times.push_back(ms);  // the first draws warm the caches
  }
  std::sort(times.begin(), times.end());
  using Ms = std::chrono::duration<double, std::milli>;
  Figures figures{times[times.size() / 2], Ms(shown - built).count(), Ms(drawn - shown).count(),
                  menu->menuWindow->frame().height(), menu->frame().height(),
                  menu->menuItems().front()->frame().height()};
  menu->close(true);
  return figures;
}

// How long a fresh process takes from its start to a built menu: this program again, told to build
// the menu and say so on a pipe (the process's own start, fonts and images included).
double launchMs(int connections) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const std::string count = std::to_string(connections), fd = std::to_string(ready[1]);
  const char* args[] = {"status-menu-benchmark", "--launch", count.c_str(), "--ready-fd", fd.c_str(), nullptr};
  const auto start = Clock::now();
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(args), environ);
  close(ready[1]);
  char byte = 0;
  const bool said = !failed && read(ready[0], &byte, 1) == 1;
  const auto end = Clock::now();
  close(ready[0]);
  if (!failed) waitpid(pid, nullptr, 0);
  return said ? std::chrono::duration<double, std::milli>(end - start).count() : -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int connections = 500, runs = 40, rounds = 5, launch = 0, readyFd = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string word = argv[i];
    if (word == "--connections") connections = std::max(1, std::atoi(argv[i + 1]));
    else if (word == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    else if (word == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else if (word == "--launch") launch = std::max(1, std::atoi(argv[i + 1]));
    else if (word == "--ready-fd") readyFd = std::atoi(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: status-menu-benchmark [--connections N] [--runs N] [--rounds N]\n");
      return 2;
    }
  }
  const std::filesystem::path resources = std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "resources" / "Tamberlyn";
  platform::Image::setResourceLocator([resources](const std::string& name, int scale) -> std::optional<std::filesystem::path> {
    auto path = resources / (scale == 2 ? name + "@2x.png" : name + ".png");
    if (std::filesystem::exists(path)) return path;
    return std::nullopt;
  });
  MenuDisplaySettings::setShared(std::make_shared<Settings>());
  platform::Application::shared().setHost(std::make_shared<platform::HeadlessWindowHost>());
  if (launch > 0) {
    auto menu = buildMenu(launch);
    const char byte = 1;
    const bool said = readyFd >= 0 && write(readyFd, &byte, 1) == 1;
    std::_Exit(said ? 0 : 1);  // the parent has its figure; what is left of this process does not count
  }

  // Fonts, images and the first menu's one-off costs, so that no round pays them.
  const Figures warm = drawOpenMenu(connections, 1);
  // The most connections whose menu still fits the screen without scrolling: all its rows show.
  const double room = warm.panelHeight - 2 * TamberlynMenu::verticalMargin - (warm.menuHeight - connections * warm.rowHeight);
  const int fitting = std::max(1, static_cast<int>(room / warm.rowHeight));
  // Each menu is built as at launch, with no text shaped before: the first draw shapes what it shows.
  auto fresh = [runs](int n) {
    platform::detail::clearTextLayoutCache();
    return drawOpenMenu(n, runs);
  };
  std::printf("open status menu on the headless host, %d rounds; redraw: median of %d draws\n", rounds, runs);
  std::printf("  round  connections   build ms  first draw ms  redraw ms\n");
  std::vector<double> buildRatio, firstRatio, redrawRatio, redrawFitsRatio;
  for (int round = 1; round <= rounds; ++round) {
    const Figures one = fresh(1);
    const Figures many = fresh(connections);
    const Figures fits = fresh(fitting);
    for (auto [n, f] : {std::pair{1, one}, std::pair{fitting, fits}, std::pair{connections, many}})
      std::printf("  %5d  %11d  %9.3f  %13.3f  %9.3f\n", round, n, f.buildMs, f.firstMs, f.medianMs);
    buildRatio.push_back(many.buildMs / one.buildMs);
    firstRatio.push_back(many.firstMs / one.firstMs);
    redrawRatio.push_back(many.medianMs / one.medianMs);
    redrawFitsRatio.push_back(many.medianMs / fits.medianMs);
    std::printf("  %5d  %d over 1: build %.2f, first draw %.2f, redraw %.2f; redraw %d over %d: %.2f\n", round,
                connections, buildRatio.back(), firstRatio.back(), redrawRatio.back(), connections, fitting,
                redrawFitsRatio.back());
  }
  std::vector<double> startRatio;
  std::printf("start, a fresh process to its menu built:\n");
  for (int round = 1; round <= rounds; ++round) {
    const double one = launchMs(1), many = launchMs(connections);
    startRatio.push_back(many / one);
    std::printf("  %5d  1: %7.2f ms  %d: %7.2f ms  %d over 1: %.2f\n", round, one, connections, many, connections,
                startRatio.back());
  }
  std::printf("median of the rounds, %d over 1: start %.2f, ", connections, median(startRatio));
  std::printf("build %.2f, first draw %.2f, redraw %.2f; redraw %d over %d: %.2f\n", median(buildRatio),
              median(firstRatio), median(redrawRatio), connections, fitting, median(redrawFitsRatio));
  platform::Application::shared().setHost(nullptr);
  MenuDisplaySettings::setShared(nullptr);
  return 0;
}
