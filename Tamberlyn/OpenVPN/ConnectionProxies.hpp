// The proxies a connection reaches its server through, as the login prompt asks for them when a
// proxy wants a username and password. The OpenVPN connection adopts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tamberlyn {

class ConnectionProxies {
 public:
  struct ProxyServer {
    std::string host;
    std::int64_t port = 0;
    bool operator==(const ProxyServer&) const = default;
  };

  virtual ~ConnectionProxies() = default;
  // Absent when the configuration has no such proxy.
  virtual std::optional<ProxyServer> httpProxyServer() const = 0;
  virtual std::optional<ProxyServer> socksProxyServer() const = 0;
};

}  // namespace tamberlyn
