#pragma once

// The helper networking library's IPv4/IPv6 address and network values. The address is kept
// as a BSD-shaped socket address (length byte, family byte, then the family's fields) so the
// length-byte rules of the routing dump hold exactly; toLinuxSockAddr converts at a system call.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace kr {

// BSD family numbers as they sit in the stored record's family byte.
inline constexpr std::uint8_t kBSDFamilyInet = 2;
inline constexpr std::uint8_t kBSDFamilyInet6 = 30;
inline constexpr std::size_t kBSDSockAddrInSize = 16;
inline constexpr std::size_t kBSDSockAddrIn6Size = 28;
// Offsets inside the record: sin_addr at 4, sin6_addr at 8.
inline constexpr std::size_t kBSDInAddrOffset = 4;
inline constexpr std::size_t kBSDIn6AddrOffset = 8;

// 128 bytes, the size of sockaddr_storage: byte 0 is the length, byte 1 the family.
struct BSDSockAddr {
    std::array<std::uint8_t, 128> bytes{};
    std::uint8_t length() const { return bytes[0]; }
    std::uint8_t family() const { return bytes[1]; }
};

class KRIPAddress {
public:
    KRIPAddress() = default;
    virtual ~KRIPAddress() = default;

    static std::optional<KRIPAddress> ipAddressWithAddress(const std::optional<std::string>& text);
    static KRIPAddress ipAddressWithSockAddr(const BSDSockAddr& sockAddr);
    static std::optional<KRIPAddress> ipAddressWithAddressBytes(const std::vector<std::uint8_t>& data,
                                                                std::int64_t ipVersion);
    // Reads a Linux sockaddr (AF_INET or AF_INET6) into the BSD-shaped record.
    static KRIPAddress ipAddressWithLinuxSockAddr(const sockaddr* sockAddr);

    void setAddress(const std::string& text, std::int64_t ipVersion);
    std::optional<std::string> address() const;
    std::optional<std::string> arpaAddress() const;
    std::int64_t ipVersion() const { return ipVersion_; }
    bool isValid() const { return ipVersion_ == 4 || ipVersion_ == 6; }
    const BSDSockAddr* getSockAddr() const { return &addr_; }
    // The Linux form for a system call; false for version 0.
    bool toLinuxSockAddr(sockaddr_storage& out, socklen_t& length) const;

    static bool isValidAddress(const std::optional<std::string>& text, std::int64_t ipVersion);
    static std::string hexFormatToDecimal(const std::string& text);

    bool isEqualToIPAddress(const KRIPAddress* other) const;
    bool operator==(const KRIPAddress& other) const { return isEqualToIPAddress(&other); }
    std::size_t hash() const;
    std::optional<std::string> description() const { return address(); }

    // The archived form is the address text under "address"; decoding gives a plain address.
    std::optional<std::string> encodedAddress() const { return address(); }
    static std::optional<KRIPAddress> decodeAddress(const std::optional<std::string>& text)
    {
        return text ? ipAddressWithAddress(*text) : std::nullopt;
    }

protected:
    // Family 0 or inet copies 16 bytes, inet6 28; other families give version 0.
    void initWithSockAddr(const BSDSockAddr& sockAddr);
    const std::uint8_t* addressBytes() const;

    std::int64_t ipVersion_ = 0;
    BSDSockAddr addr_;
};

class KRIPNetwork : public KRIPAddress {
public:
    KRIPNetwork();
    static std::optional<KRIPNetwork> initWithAddressAndMask(const std::optional<std::string>& text);
    static std::optional<KRIPNetwork> initWithAddress(const std::optional<std::string>& address,
                                                      const std::optional<std::string>& mask);
    static KRIPNetwork initWithAddress(const std::string& address, std::int64_t prefix);
    static KRIPNetwork initWithSockAddr(const BSDSockAddr& sockAddr);

    void setAddressAndMask(const std::string& text);
    void setAddress(const std::string& address, const std::string& mask);
    void setAddress(const std::string& address, std::int64_t prefix);
    void setMask(const KRIPAddress& mask);
    void setPrefix(std::int64_t prefix) { cidrPrefix_ = prefix; }
    void setPrefixAsSockAddr(const BSDSockAddr* sockAddr);

    static std::optional<std::string> ipv4CIDRToMask(std::int64_t prefix);
    static std::int64_t ipv4MaskToCIDR(const std::string& mask);
    static void generateIPv4CIDRDictionary();

    std::optional<std::string> addressAndMask() const;
    std::optional<std::string> shortAddressAndMask() const;
    std::optional<std::string> mask() const;
    std::optional<std::string> description() const { return addressAndMask(); }
    std::uint64_t maskAsInt() const;
    std::int64_t prefix() const;
    bool networkContainsIPAddress(const KRIPAddress& address) const;
    bool isDefault() const;
    const KRIPAddress& maskIPAddress() const { return *ipv4Mask_; }

private:
    void invalidate();

    std::shared_ptr<KRIPAddress> ipv4Mask_;
    std::int64_t cidrPrefix_ = -1;
};

} // namespace kr

template <> struct std::hash<kr::KRIPAddress> {
    std::size_t operator()(const kr::KRIPAddress& a) const { return a.hash(); }
};
