#include "CorvantisCore/IP/IPRoute.hpp"

#include "CorvantisCore/IP/DecodingError.hpp"

namespace corvantis {

IPRoute::IPRoute(IPNetwork network, std::optional<IPAddress> gateway, std::optional<std::string> interface,
                 std::optional<std::string> linkLocalGateway)
    : network_(std::move(network)),
      gateway_(std::move(gateway)),
      interface_(std::move(interface)),
      linkLocalGateway_(std::move(linkLocalGateway)) {}

IPRoute::IPRoute(IPNetwork network, std::string interface, std::optional<std::string> linkLocalGateway)
    : IPRoute(std::move(network), std::nullopt, std::optional<std::string>(std::move(interface)),
              std::move(linkLocalGateway)) {}

std::optional<IPRoute> IPRoute::make(IPNetwork network, IPAddress gateway, std::optional<std::string> interface) {
  if (gateway.family() != network.family()) return std::nullopt;
  return IPRoute(std::move(network), std::optional<IPAddress>(std::move(gateway)), std::move(interface), std::nullopt);
}

namespace {

template <typename MaskOrPrefix>
std::optional<IPRoute> gatewayRoute(std::string_view address, MaskOrPrefix maskOrPrefix, std::string_view gateway) {
  auto network = IPNetwork::fromString(address, maskOrPrefix);
  if (!network) return std::nullopt;
  auto gw = IPAddress::fromString(gateway);
  if (!gw) return std::nullopt;
  return IPRoute::make(*network, *gw);
}

template <typename MaskOrPrefix>
std::optional<IPRoute> interfaceRoute(std::string_view address, MaskOrPrefix maskOrPrefix, std::string_view interface) {
  auto network = IPNetwork::fromString(address, maskOrPrefix);
  if (!network) return std::nullopt;
  return IPRoute(*network, std::string(interface));
}

}  // namespace

std::optional<IPRoute> IPRoute::withGateway(std::string_view address, std::string_view mask, std::string_view gateway) {
  return gatewayRoute(address, mask, gateway);
}
std::optional<IPRoute> IPRoute::withGateway(std::string_view address, unsigned prefix, std::string_view gateway) {
  return gatewayRoute(address, prefix, gateway);
}
std::optional<IPRoute> IPRoute::withInterface(std::string_view address, std::string_view mask,
                                              std::string_view interface) {
  return interfaceRoute(address, mask, interface);
}
std::optional<IPRoute> IPRoute::withInterface(std::string_view address, unsigned prefix, std::string_view interface) {
  return interfaceRoute(address, prefix, interface);
}

std::string IPRoute::description() const {
  return network_.addressAndMask() + ", " + (gateway_ ? gateway_->description() : "(null)") + ", " +
         interface_.value_or("(null)");
}

bool IPRoute::operator==(const IPRoute& other) const {
  return network_ == other.network_ && gateway_ == other.gateway_ && interface_ == other.interface_ &&
         linkLocalGateway_ == other.linkLocalGateway_ && isInterfaceScoped == other.isInterfaceScoped;
}

// Both directions use plain texts. The gateway keeps its scope ("fe80::1%eth0") so that a
// link-local next hop reads back to the same address.
nlohmann::json IPRoute::encode() const {
  nlohmann::json out = nlohmann::json::object();
  out["network"] = network_.addressAndMask();
  out["gateway"] = gateway_ ? nlohmann::json(gateway_->addressWithScope()) : nlohmann::json(nullptr);
  out["interface"] = interface_ ? nlohmann::json(*interface_) : nlohmann::json(nullptr);
  out["linkLocalGateway"] = linkLocalGateway_ ? nlohmann::json(*linkLocalGateway_) : nlohmann::json(nullptr);
  return out;
}

IPRoute IPRoute::decode(const nlohmann::json& encoded) {
  if (!encoded.is_object()) throw DecodingError("route: expected a keyed container");
  auto it = encoded.find("network");
  if (it == encoded.end()) throw DecodingError("network: missing");
  if (!it->is_string()) throw DecodingError("network: expected a text");
  auto network = IPNetwork::fromStringWithMask(it->get<std::string>());
  if (!network) throw IPRouteError::invalid();

  auto optionalText = [&](const char* key) -> std::optional<std::string> {
    auto found = encoded.find(key);
    if (found == encoded.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  std::optional<IPAddress> gateway;
  if (auto text = optionalText("gateway")) gateway = IPAddress::fromString(*text);
  auto interface = optionalText("interface");

  if (gateway) {
    auto route = make(*network, *gateway, interface);
    if (!route) throw IPRouteError::invalid();  // gateway of the other family
    return *route;
  }
  if (interface) return IPRoute(*network, *interface, optionalText("linkLocalGateway"));
  throw IPRouteError::invalid();
}

}  // namespace corvantis
