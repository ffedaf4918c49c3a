#pragma once

// A client and a server network namespace joined by a veth pair, a throw-away PKI (all made
// with the namespace harness, tests/support/NetnsHarness.hpp), a Debian openvpn server in the
// server namespace, and a fake helper that serves the adapter's management socket from the
// client namespace. Everything is removed by PID and by its unique name when the harness goes,
// also after a failed assertion.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace netns {
class Namespace;
}

namespace platform::testing {

// Runs a program (no shell) in the network namespace at nsPath, or in the current one when
// nsPath is empty; returns the exit status and collects its output.
int runIn(const std::string& nsPath, const std::vector<std::string>& argv, std::string* output = nullptr);
pid_t spawnIn(const std::string& nsPath, const std::vector<std::string>& argv, const std::string& cwd,
              const std::string& outputPath, const std::map<std::string, std::string>& environment = {},
              const std::string& openTunFolder = {});
bool processGone(pid_t pid);
std::vector<pid_t> childrenOf(pid_t parent);
void killAndReap(pid_t pid);

class FakeHelper {
 public:
  enum class Mode { Normal, RefuseIfconfig, RefusePushedRoute };

  FakeHelper(std::string nsPath, std::string socketPath, Mode mode, std::string deviceOwner = "_tamberlyn");
  ~FakeHelper();

  void start();
  // Closes the connection at once, as a helper that dies does: no answer, no clean-up.
  void die();

  bool sawLine(const std::string& fragment);
  // Until `times` lines hold the fragment.
  bool waitForLine(const std::string& fragment, std::chrono::milliseconds timeout, std::size_t times = 1);
  bool waitUntilDisconnected(std::chrono::milliseconds timeout);
  std::vector<std::string> lines();
  std::vector<std::vector<std::string>> executed();
  // The network commands the shims refused, carried out with iproute2 instead.
  std::vector<std::vector<std::string>> throughIproute2();
  std::map<std::string, std::string> environmentOf(const std::string& program);
  void answerServerCertificate(bool accept) { acceptServerCertificate_ = accept; }
  std::optional<pid_t> openvpnPid();
  bool disconnected();
  std::string deviceName();
  void send(const std::string& line);
  // The helper's end of the socket filter the program asked for, -1 while there is none.
  int socketFilter() const { return socketFilter_; }
  void refuseSocketFilter(bool refuse) { refuseSocketFilter_ = refuse; }
  // Answers to the ">REMOTE:" lines in turn ("ACCEPT", "SKIP", "MOD host port"), and releases
  // every hold of openvpn's restarts; "ACCEPT" once they are used up. Before start().
  void answerRemotes(std::vector<std::string> answers) { remoteAnswers_ = std::move(answers); planned_ = true; }

 private:
  void main();
  std::size_t countLocked(const std::string& fragment) const;
  void handle(const std::string& line);
  int runNetworkCommand(const std::vector<std::string>& words);
  bool openDevice(const std::string& request);
  void openSocketFilter();
  void closeDevice();
  void write(const std::string& text, int descriptor = -1);

  std::string nsPath_;
  std::string socketPath_;
  Mode mode_;
  std::string deviceOwner_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> dead_{false};
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::vector<std::string>> executed_;
  std::map<std::string, std::string> environment_;
  std::map<std::string, std::map<std::string, std::string>> environments_;
  std::atomic<bool> acceptServerCertificate_{true};
  std::set<std::string> localAddresses_;
  std::vector<std::vector<std::string>> throughIproute2_;
  std::string device_;
  bool deviceOpen_ = false;
  std::atomic<int> socketFilter_{-1};
  std::atomic<bool> refuseSocketFilter_{false};
  bool disconnected_ = false;
  std::vector<std::string> remoteAnswers_;
  std::size_t remotesAnswered_ = 0;
  bool planned_ = false;
  std::size_t holds_ = 0;
  std::mutex writeMutex_;
};

struct HarnessOptions {
  bool redirectGateway = false;  // the server pushes redirect-gateway def1
  std::string clientConfiguration;  // more lines for the client's configuration
  std::string scriptSecurity = "1";
  bool tcp = false;
  std::string daemonUser;  // openvpn's user instead of the missing _tamberlyn
  bool tunOpenToAll = false;  // the adapter sees a /dev/net/tun that every user may open
};

class NamespaceHarness {
 public:
  explicit NamespaceHarness(HarnessOptions options = {});
  ~NamespaceHarness();

  bool ready() const { return ready_; }
  const std::string& failure() const { return failure_; }
  std::string clientNamespacePath() const;
  std::string clientNamespace() const;
  std::string serverNamespacePath() const;
  const std::string& directory() const { return directory_; }

  // Starts the adapter with the helper's command line in a fresh working folder.
  pid_t startAdapter(const std::string& workingDirectory);
  std::string adapterOutput() const;

  bool tunDevicesLeft(std::string* list);
  bool routesVia(const std::string& device);

 private:
  bool setUp();
  HarnessOptions options_;
  bool startServer();

  std::string unique_;
  std::unique_ptr<netns::Namespace> server_;
  std::unique_ptr<netns::Namespace> client_;
  std::string directory_;
  std::string adapterOutputPath_;
  pid_t serverPid_ = -1;
  std::vector<pid_t> started_;
  bool ready_ = false;
  std::string failure_;
};

}  // namespace platform::testing
