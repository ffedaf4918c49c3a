// The session daemon: one SOCKS5 listener, one task per accepted client, and a relay between the
// client and the transport's channel until either side ends.
//
//   auto daemon = obfuscation::Daemon::make({TransportConfiguration::obfs2(), {"127.0.0.1", 0}, logger});
//   auto ready = daemon->start();        // ready.socksPort is the bound port
//   ...
//   daemon->stop("VPN Exit");            // closes the listener and every open session
//   daemon->waitUntilStopped();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CorvantisCore/Core/Logger.hpp"
#include "obfuscation/core/Endpoints.hpp"
#include "obfuscation/core/RelayChannel.hpp"
#include "obfuscation/core/Tasks.hpp"
#include "obfuscation/core/VpnObfsError.hpp"
#include "obfuscation/io/Connections.hpp"
#include "obfuscation/protocols/TransportConfiguration.hpp"

namespace obfuscation {

struct DaemonConfiguration {
  TransportConfiguration transport;
  ListenAddress listenAddress;
  std::shared_ptr<corvantis::Logger> logger;
  // A socket already listening on listenAddress; start uses it instead of binding.
  std::shared_ptr<TCPListener> listener = nullptr;
  // Clients it refuses are closed with a warning before their SOCKS handshake.
  std::function<bool(const TCPClientConnection&)> acceptPeer = nullptr;
};

class SessionRegistry {
 public:
  using Pair = std::pair<std::shared_ptr<RelayChannel>, std::shared_ptr<RelayChannel>>;

  void insert(const std::string& id, Pair pair);
  // Nothing happens when closeAll() already took the entry.
  void remove(const std::string& id);
  // Empties the map, then closes each client connection and then its channel.
  void closeAll();
  std::size_t count() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, Pair> sessions_;
};

// Points where tests step into start.
struct DaemonHooks {
  // Runs once the listener is bound and its address read, before start looks at stop again.
  std::function<void()> afterBind;
};

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  // The daemon is shared with its tasks, so it only exists behind a shared pointer.
  static std::shared_ptr<Daemon> make(DaemonConfiguration configuration);
  // For tests that script the transport.
  static std::shared_ptr<Daemon> make(DaemonConfiguration configuration, std::shared_ptr<TransportClient> client,
                                      DaemonHooks hooks = {});

  // Binds and starts accepting; returns at once. Throws VpnObfsError.
  ReadyOutput start();
  // Logs the reason once; any number of times, from any thread.
  void stop(const std::string& reason);
  // Returns once stop has closed the listener and every registered session.
  void waitUntilStopped();

  const DaemonConfiguration& configuration() const { return configuration_; }
  const SessionRegistry& sessionRegistry() const { return sessionRegistry_; }

  struct Passkey {};
  Daemon(Passkey, DaemonConfiguration configuration, std::shared_ptr<TransportClient> client, DaemonHooks hooks);

 private:
  using Waiter = OneShotContinuation<std::monostate>;

  void acceptLoop(const std::shared_ptr<TCPListener>& listener, const platform::CancellationToken& token);
  void serveSession(const std::shared_ptr<TCPClientConnection>& connection);
  std::optional<VpnObfsError> relay(const std::shared_ptr<RelayChannel>& client,
                                    const std::shared_ptr<RelayChannel>& channel);
  static std::optional<VpnObfsError> pump(RelayChannel& from, RelayChannel& to, const platform::CancellationToken& token);
  void log(corvantis::LogLevel level, const std::string& line) const;
  bool stopped() const;

  const DaemonConfiguration configuration_;
  const std::shared_ptr<corvantis::Logger> logger_;
  const std::shared_ptr<TransportClient> client_;
  const DaemonHooks hooks_;
  SessionRegistry sessionRegistry_;

  mutable std::mutex stateLock_;
  std::shared_ptr<TCPListener> listener_;
  std::shared_ptr<platform::Task> acceptTask_;
  std::vector<Waiter> waitContinuations_;
  bool hasStarted_ = false;
  bool hasStopped_ = false;
};

}  // namespace obfuscation
