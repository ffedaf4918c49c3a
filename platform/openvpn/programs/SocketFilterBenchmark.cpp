// Throughput of the kernel's own traffic through the adapter's tunnel, with the socket filter
// closed and open in turns: iperf3 from the client namespace to the server's end of the
// tunnel, both ways, the median of each. Nothing sends on the child's end of the filter, so
// it holds no flow and passes the adapter none of the kernel's packets: "open" measures what
// the filter costs that traffic when idle, the BPF program of its packet socket on the device
// and the prerouting chain of its table, with an empty flow set.
//
//   openvpn-socket-filter-benchmark [seconds a run, default 5] [rounds, default 3]     (root)

#include "platform/openvpn/tests/e2e/NamespaceHarness.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace platform::testing;
using namespace std::chrono_literals;

namespace {

// iperf3's received rate in Mbit/s, from its JSON report; -1 when the run failed.
double receivedMegabits(const std::string& json) {
  auto at = json.find("\"sum_received\"");
  if (at == std::string::npos) return -1;
  at = json.find("\"bits_per_second\":", at);
  if (at == std::string::npos) return -1;
  return std::strtod(json.c_str() + at + 18, nullptr) / 1e6;
}

double run(const std::string& client, const std::string& seconds, bool reverse) {
  std::vector<std::string> command = {"iperf3", "-c", "10.232.0.1", "-p", "5201", "-t", seconds, "-J"};
  if (reverse) command.push_back("-R");
  std::string out;
  runIn(client, command, &out);
  return receivedMegabits(out);
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string seconds = argc > 1 ? argv[1] : "5";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (geteuid() != 0) {
    std::fprintf(stderr, "needs root for network namespaces and TUN devices\n");
    return 2;
  }
  NamespaceHarness harness;
  if (!harness.ready()) {
    std::fprintf(stderr, "lab: %s\n", harness.failure().c_str());
    return 1;
  }
  const std::string work = harness.directory() + "/client";
  FakeHelper helper(harness.clientNamespacePath(), work + "/manage.socket", FakeHelper::Mode::Normal);
  harness.startAdapter(work);
  helper.start();
  int status = 1;
  pid_t server = -1;
  if (!helper.waitForLine(",CONNECTED,SUCCESS", 20s)) {
    std::fprintf(stderr, "the tunnel did not come up:\n%s\n", harness.adapterOutput().c_str());
  } else {
    server = spawnIn(harness.serverNamespacePath(), {"iperf3", "-s", "-B", "10.232.0.1", "-p", "5201"},
                     harness.directory(), harness.directory() + "/iperf3.log");
    std::this_thread::sleep_for(500ms);
    // Closed and open take turns, so that a busy machine weighs on both alike.
    std::vector<double> closedUp, closedDown, openUp, openDown;
    bool opened = true;
    for (int round = 0; round < rounds && opened; ++round) {
      closedUp.push_back(run(harness.clientNamespacePath(), seconds, false));
      closedDown.push_back(run(harness.clientNamespacePath(), seconds, true));
      const auto turn = static_cast<std::size_t>(round + 1);
      helper.send("socket-filter enable\n");
      opened = helper.waitForLine("SUCCESS: socket-filter enabled", 5s, turn);
      if (!opened) break;
      openUp.push_back(run(harness.clientNamespacePath(), seconds, false));
      openDown.push_back(run(harness.clientNamespacePath(), seconds, true));
      helper.send("socket-filter disable\n");
      helper.waitForLine("SUCCESS: socket-filter disabled", 5s, turn);
    }
    if (!opened) {
      std::fprintf(stderr, "the socket filter did not open:\n%s\n", harness.adapterOutput().c_str());
    } else {
      std::printf("iperf3 through the tunnel, %d rounds of %s s, median Mbit/s received\n", rounds, seconds.c_str());
      std::printf("  filter closed: client to server %8.1f   server to client %8.1f\n", median(closedUp), median(closedDown));
      std::printf("  filter open:   client to server %8.1f   server to client %8.1f\n", median(openUp), median(openDown));
      status = median(closedUp) > 0 && median(closedDown) > 0 && median(openUp) > 0 && median(openDown) > 0 ? 0 : 1;
    }
  }
  killAndReap(server);
  helper.send("signal SIGTERM\n");
  std::this_thread::sleep_for(1s);
  return status;
}
