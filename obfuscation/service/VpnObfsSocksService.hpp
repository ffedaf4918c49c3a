// The library's face to the helper: the transport values, the listen address, and one service
// that owns one session daemon for its life.
//
//   VpnObfsSocksService service({VpnObfsTransport::obfs4("<cert>", VpnObfsIATMode::disabled),
//                                {"127.0.0.1", 0}, logger});
//   auto ready = service.start();   // ready.socksPort: where OpenVPN's SOCKS proxy points
//   ...
//   service.stop("VPN Exit");
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "CorvantisCore/Core/Logger.hpp"
#include "obfuscation/core/Endpoints.hpp"
#include "obfuscation/core/TransportKind.hpp"
#include "obfuscation/io/Connections.hpp"
#include "obfuscation/protocols/TransportConfiguration.hpp"
#include "obfuscation/runtime/Daemon.hpp"

namespace obfuscation {

using VpnObfsTransportKind = TransportKind;

enum class VpnObfsIATMode : std::int64_t { disabled = 0, enabled = 1, paranoid = 2 };

// A whole decimal integer (optional sign, ASCII digits only) of 0, 1 or 2; throws
// VpnObfsError::invalidArgument("iat-mode must be 0, 1, or 2").
VpnObfsIATMode vpnObfsIATModeParsing(std::string_view text);
VpnObfsIATMode vpnObfsIATMode(std::int64_t value);

struct VpnObfsListenAddress {
  std::string host = "127.0.0.1";
  std::int64_t port = 0;

  std::string text() const { return NetworkEndpoint::formatted(host, port); }
  bool operator==(const VpnObfsListenAddress&) const = default;
};

nlohmann::ordered_json toJSON(const VpnObfsListenAddress& address);
// Does not validate; service creation does.
VpnObfsListenAddress vpnObfsListenAddressFromJSON(const nlohmann::ordered_json& json);

class VpnObfsTransport {
 public:
  struct Obfs4Credentials {
    struct Cert {
      std::string cert;
      bool operator==(const Cert&) const = default;
    };
    struct Explicit {
      std::string nodeID;
      std::string publicKey;
      bool operator==(const Explicit&) const = default;
    };
    std::variant<Cert, Explicit> value;
    bool operator==(const Obfs4Credentials&) const = default;
  };

  struct Obfs4Configuration {
    // Throws the profile's error; the credentials are decoded only when a session connects.
    Obfs4Configuration(Obfs4Credentials credentials, VpnObfsIATMode iatMode, bool biasedDistribution);
    Obfs4Credentials credentials;
    VpnObfsIATMode iatMode;
    bool biasedDistribution;
    bool operator==(const Obfs4Configuration&) const = default;
  };

  struct ScrambleSuitConfiguration {
    // Throws the profile's error for an unusable password.
    explicit ScrambleSuitConfiguration(std::string password);
    std::string password;  // the Base32 form, unchanged
    bool operator==(const ScrambleSuitConfiguration&) const = default;
  };

  struct MeekLiteConfiguration {
    std::string url;
    std::optional<std::string> front;
    bool operator==(const MeekLiteConfiguration&) const = default;
  };

  struct Obfs2 {
    bool operator==(const Obfs2&) const = default;
  };
  struct Obfs3 {
    bool operator==(const Obfs3&) const = default;
  };
  using Case = std::variant<Obfs2, Obfs3, Obfs4Configuration, ScrambleSuitConfiguration, MeekLiteConfiguration>;

  explicit VpnObfsTransport(Case value) : value_(std::move(value)) {}

  static VpnObfsTransport obfs2() { return VpnObfsTransport(Obfs2{}); }
  static VpnObfsTransport obfs3() { return VpnObfsTransport(Obfs3{}); }
  static VpnObfsTransport obfs4(std::string cert, VpnObfsIATMode iatMode, bool biasedDistribution = false);
  static VpnObfsTransport obfs4(std::string cert, std::int64_t iatMode, bool biasedDistribution = false);
  static VpnObfsTransport obfs4(std::string cert, std::string_view iatMode, bool biasedDistribution = false);
  static VpnObfsTransport obfs4(std::string nodeID, std::string publicKey, VpnObfsIATMode iatMode,
                                bool biasedDistribution = false);
  static VpnObfsTransport obfs4(std::string nodeID, std::string publicKey, std::int64_t iatMode,
                                bool biasedDistribution = false);
  static VpnObfsTransport obfs4(std::string nodeID, std::string publicKey, std::string_view iatMode,
                                bool biasedDistribution = false);
  static VpnObfsTransport scrambleSuit(std::string password);
  static VpnObfsTransport meekLite(std::string url, std::optional<std::string> front = std::nullopt);

  // The text form: a transport name and two key/value maps, with each transport's required and
  // optional keys. Throws VpnObfsError or the profile's error.
  using Options = std::map<std::string, std::string>;
  VpnObfsTransport(std::string_view transport, const Options& options, const Options& secrets);
  // Drops one leading "--" from each key; throws on a key given twice.
  static Options parseOptions(const Options& options);
  static void validateOptionKeys(const Options& options, const std::set<std::string>& allowed,
                                 VpnObfsTransportKind kind);
  static bool parseBool(const std::optional<std::string>& value);

  VpnObfsTransportKind kind() const;
  const Case& value() const { return value_; }
  // Throws the error of the profile it builds.
  TransportConfiguration makeTransportConfiguration() const;

  bool operator==(const VpnObfsTransport&) const = default;

 private:
  Case value_;
};

class VpnObfsSocksService {
 public:
  using Ready = ReadyOutput;

  struct Configuration {
    VpnObfsTransport transport;
    VpnObfsListenAddress listenAddress;
    std::shared_ptr<corvantis::Logger> logger;
    // A socket already listening on listenAddress, to be used instead of binding again.
    std::shared_ptr<TCPListener> listener = nullptr;
    // Sessions from peers it refuses are closed before their SOCKS handshake.
    std::function<bool(const TCPClientConnection&)> acceptPeer = nullptr;
  };

  // Validates and makes the daemon; nothing listens yet. Throws VpnObfsError.
  explicit VpnObfsSocksService(const Configuration& configuration);

  Ready start();
  void stop(const std::string& reason);
  void waitUntilStopped();

  const std::shared_ptr<Daemon>& daemon() const { return daemon_; }

 private:
  std::shared_ptr<Daemon> daemon_;
};

}  // namespace obfuscation
