// The DNS engine: UDP and TCP listeners on the loopback addresses, all on one port, forwarding
// every request upstream. start() blocks for the engine's whole life; stop() from anywhere ends it.
//
//   DNSProxy proxy(std::nullopt, 5353);
//   proxy.endpoints()->endpoints().push_back(std::make_shared<DNSEndpoint>(server, 53, udp));
//   std::thread engine([&] { proxy.start(); });
//   ...
//   proxy.stop();
//   engine.join();
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSEndpoints.hpp"
#include "platform/eventloop/EventLoopGroup.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSListenerChannel.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSLoadSteering.hpp"
#include "com_corvantis_TamberlynHelper/DNS/DNSResourceLimits.hpp"

namespace tamberlyn::helper::dns {

class DNSProxy {
 public:
  // No addresses: 127.0.0.1 then ::1. No port: a free TCP port, else 0.
  explicit DNSProxy(std::optional<std::vector<corvantis::IPAddress>> listenIPs = std::nullopt,
                    std::optional<std::uint16_t> listenPort = std::nullopt);
  ~DNSProxy();
  DNSProxy(const DNSProxy&) = delete;
  DNSProxy& operator=(const DNSProxy&) = delete;

  // Filled before start(); each listener protocol works on a copy.
  const std::shared_ptr<DNSEndpoints>& endpoints() const { return endpoints_; }
  const std::vector<corvantis::IPAddress>& listenIPs() const { return listenIPs_; }
  std::uint16_t listenPort() const { return listenPort_; }
  // Event-loop threads; zero (the default) is one per processor core.
  void setThreadCount(std::size_t count) { threadCount_ = count; }
  // When the UDP requests of an address go to one loop or to all (DNSLoadSteering); before start().
  void setSteeringThresholds(DNSLoadSteering::Thresholds thresholds) { steeringThresholds_ = thresholds; }
  // Caps on sessions, upstream channels and connections; by default from the descriptor limit.
  void setResourceCaps(DNSResourceLimits::Caps caps) { caps_ = caps; }

  // Runs once every listener is bound, before any is read; false ends the start as a failed one.
  void setBeforeServing(std::function<bool()> hook) { beforeServing_ = std::move(hook); }

  // True after the listeners have closed, false when they could not be bound (or the hook
  // before serving refused).
  bool start();
  // Closes the listeners; returns at once. Any thread, any number of times; a stop before the
  // listeners are bound closes them as soon as they are.
  void stop();

  // For tests and the benchmark: blocks until listening or the start has failed.
  bool waitUntilListening(std::chrono::milliseconds timeout);
  // The addresses actually listened on (the IPv6 loopback is left out on a host without it).
  std::vector<corvantis::IPAddress> boundAddresses() const;

 private:
  void listenerClosed();

  std::shared_ptr<DNSEndpoints> endpoints_;
  std::vector<corvantis::IPAddress> listenIPs_;
  std::uint16_t listenPort_ = 0;
  // An upstream channel lives on the loop of the listener channel that received its request, so a
  // request and its answer stay on one thread.
  std::unique_ptr<platform::EventLoopGroup> group_;
  std::size_t threadCount_ = 0;
  DNSLoadSteering::Thresholds steeringThresholds_;
  std::optional<DNSResourceLimits::Caps> caps_;
  std::function<bool()> beforeServing_;

  mutable std::mutex mutex_;  // the fields below
  std::condition_variable changed_;
  // The bound listeners, in binding order.
  std::vector<std::shared_ptr<DNSListenerChannel>> bootstrapFutures_;
  std::vector<corvantis::IPAddress> boundAddresses_;
  std::size_t openListeners_ = 0;
  // stop() calls still holding listener references; the loops must outlive them.
  std::size_t stopsInFlight_ = 0;
  bool stopRequested_ = false;
  enum class Phase { idle, binding, listening, failed, ended } phase_ = Phase::idle;
};

}  // namespace tamberlyn::helper::dns
