// One routing-table entry: a destination network and a gateway or an interface.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"

namespace corvantis {

class IPRouteError : public std::exception {
 public:
  enum class Code { invalid };
  static IPRouteError invalid() { return IPRouteError(Code::invalid); }
  Code code() const { return code_; }
  std::string description() const { return "invalid"; }
  const char* what() const noexcept override { return "invalid"; }
  bool operator==(const IPRouteError& other) const { return code_ == other.code_; }

 private:
  explicit IPRouteError(Code code) : code_(code) {}
  Code code_;
};

class IPRoute {
 public:
  // A route through a gateway; nothing when the gateway's family differs from the network's.
  static std::optional<IPRoute> make(IPNetwork network, IPAddress gateway,
                                     std::optional<std::string> interface = std::nullopt);
  // A route out of an interface, optionally with a link-layer gateway text.
  IPRoute(IPNetwork network, std::string interface,
          std::optional<std::string> linkLocalGateway = std::nullopt);

  static std::optional<IPRoute> withGateway(std::string_view address, std::string_view mask,
                                            std::string_view gateway);
  static std::optional<IPRoute> withGateway(std::string_view address, unsigned prefix,
                                            std::string_view gateway);
  static std::optional<IPRoute> withInterface(std::string_view address, std::string_view mask,
                                              std::string_view interface);
  static std::optional<IPRoute> withInterface(std::string_view address, unsigned prefix,
                                              std::string_view interface);

  // Encoded form: {"network": addressAndMask text, "gateway": address text (with scope) or
  // null, "interface": text or null, "linkLocalGateway": text or null}. The flags and the
  // interface address are not encoded. decode throws DecodingError or IPRouteError.
  static IPRoute decode(const nlohmann::json& encoded);
  nlohmann::json encode() const;

  const IPNetwork& network() const { return network_; }
  const std::optional<IPAddress>& gateway() const { return gateway_; }
  const std::optional<std::string>& interface() const { return interface_; }
  const std::optional<std::string>& linkLocalGateway() const { return linkLocalGateway_; }

  bool isBlackholed = false;
  bool isRejected = false;
  bool isInterfaceScoped = false;
  std::optional<IPAddress> interfaceAddress;

  bool isLinkLocal() const { return linkLocalGateway_.has_value(); }
  bool isDefault() const { return network_.isDefault(); }
  // "0.0.0.0/0.0.0.0, 192.168.1.1, en0"; a missing part prints "(null)".
  std::string description() const;

  // Blackhole, reject and the interface address take no part.
  bool operator==(const IPRoute& other) const;

 private:
  IPRoute(IPNetwork network, std::optional<IPAddress> gateway, std::optional<std::string> interface,
          std::optional<std::string> linkLocalGateway);

  IPNetwork network_;
  std::optional<IPAddress> gateway_;
  std::optional<std::string> interface_;
  std::optional<std::string> linkLocalGateway_;
};

}  // namespace corvantis
