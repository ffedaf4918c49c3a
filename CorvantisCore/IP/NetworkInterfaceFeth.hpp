// A fake-Ethernet pair: the layer-2 tunnel device made of two peered interfaces, "feth<u>"
// (given to the VPN process) and "feth<u+k>" (driven by the frame loop), with a socket pair
// whose end 0 the VPN process reads and writes, one whole Ethernet frame per record.
//
// On Linux the pair is a veth pair and the socket pair is SOCK_SEQPACKET: it keeps frame
// boundaries like a datagram pair, and unlike one it tells the loop when the VPN process closes
// its end.
//
// A NetworkInterface holds one of these while its pair is open; openFakeEthernet fills the
// interface's bsdAdapter, fileDescriptor, status and openedType.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "CorvantisCore/IP/NetworkInterface.hpp"

namespace corvantis {

namespace internal {
class LinkSocket;
}

class NetworkInterfaceFeth : public std::enable_shared_from_this<NetworkInterfaceFeth> {
 public:
  static constexpr std::int32_t FETH_MAX_MTU = 16370;

  static std::shared_ptr<NetworkInterfaceFeth> make();
  ~NetworkInterfaceFeth();
  NetworkInterfaceFeth(const NetworkInterfaceFeth&) = delete;
  NetworkInterfaceFeth& operator=(const NetworkInterfaceFeth&) = delete;

  // index -1: any unit from 20 through 254.
  bool openFakeEthernet(NetworkInterface& owner, std::int64_t index);
  // Releases everything of the pair (not end 0, which is the owner's fileDescriptor). Safe to
  // call twice, at once from two threads, and on a pair that never opened; from outside the
  // frame loop it stops the loop and waits for it first.
  void closeFakeEthernet();

  std::optional<std::string> fethAdapterName() const;
  std::optional<std::string> fethPairedAdapterName() const;

 private:
  NetworkInterfaceFeth();
  bool createFethSockets();
  void runFethProcessing();
  void addFethDynamicStoreKeys();
  void removeFethDynamicStoreKeys();
  void log(LogLevel level, const std::string& line) const;

  mutable std::mutex mutex_;
  std::condition_variable loopEnded_;
  bool loopRunning_ = false;
  std::thread::id loopThread_;
  std::optional<std::string> fethAdapterName_;
  std::optional<std::string> fethPairedAdapterName_;
  std::atomic<std::int32_t> fethWriteFd_{-1};
  std::atomic<std::int32_t> fethReadFd_{-1};
  std::array<std::atomic<std::int32_t>, 2> fethSocketPair_{-1, -1};
  std::atomic<int> stopFd_{-1};
  std::atomic<bool> closing_{false};
  std::unique_ptr<internal::LinkSocket> links_;
  std::weak_ptr<Logger> logger_;
};

}  // namespace corvantis
