// A 48-bit Ethernet (MAC) address.
//
// Hardware addresses come from /sys/class/net/<name>/address for Ethernet-type interfaces
// (ARPHRD_ETHER); the "default" interface is the one the default route leaves through.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "CorvantisCore/Core/Data.hpp"

namespace corvantis {

class EtherAddress {
 public:
  // "00:1a:2b:3c:4d:5e" or "00-1a-2b-3c-4d-5e"; one or two hex digits per piece.
  static std::optional<EtherAddress> fromAddress(std::string_view text);
  // The hardware address of an Ethernet interface (eth0), or nothing.
  static std::optional<EtherAddress> fromInterface(std::string_view interfaceName);
  // Exactly six bytes.
  static std::optional<EtherAddress> fromEtherAddr(std::span<const std::uint8_t> bytes);

  // Encoded form: {"address": address}. Throws DecodingError.
  static EtherAddress decode(const nlohmann::json& encoded);
  nlohmann::json encode() const;

  static std::optional<EtherAddress> defaultInterface();
  static std::optional<EtherAddress> firstInterface();
  // withLocal: a unicast, locally administered address.
  static EtherAddress random(bool withLocal);
  // The addresses of the computer's Ethernet interfaces, in interface-list order.
  static std::vector<EtherAddress> systemEtherAddresses();

  std::string address() const;  // lower-case "%02x:...:%02x"
  std::string description() const { return address(); }
  Data data() const { return {etherAddress_.begin(), etherAddress_.end()}; }
  const std::array<std::uint8_t, 6>& bytes() const { return etherAddress_; }

  bool operator==(const EtherAddress& other) const { return etherAddress_ == other.etherAddress_; }

 private:
  explicit EtherAddress(const std::array<std::uint8_t, 6>& bytes) : etherAddress_(bytes) {}
  std::array<std::uint8_t, 6> etherAddress_{};
};

}  // namespace corvantis
