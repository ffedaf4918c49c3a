#pragma once

// A 6-byte Ethernet address: from text, drawn as a random local address, or read from an
// interface's link-layer address (only 6-byte hardware addresses count).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class KREtherAddress {
public:
    static std::optional<KREtherAddress> etherAddressWithAddress(const std::optional<std::string>& text);
    static KREtherAddress etherAddressWithRandomLocalAddress();
    static std::optional<KREtherAddress> etherAddressForInterface(const std::string& name);
    static std::optional<KREtherAddress> etherAddressWithFirstInterface();
    static std::vector<KREtherAddress> systemEtherAddresses();

    // Six hexadecimal fields of one or two digits separated by ":"; false leaves the address.
    bool setAddress(const std::optional<std::string>& text);
    std::string address() const;
    std::vector<std::uint8_t> addressAsData() const { return {addr_.begin(), addr_.end()}; }
    bool operator==(const KREtherAddress&) const = default;

private:
    KREtherAddress() = default;
    std::array<std::uint8_t, 6> addr_{};
};

} // namespace kr
