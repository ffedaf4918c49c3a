/*
 * Stores IPv4 and IPv6 addresses in the byte layout of a BSD socket address and adds a mask or
 * prefix to make networks of them. Text is validated and then parsed into those bytes, while
 * socket addresses are copied in; ipVersion_ then selects where the address bytes are read, with 0
 * meaning no address. A network keeps its IPv4 mask as an address object beside cidrPrefix_, where
 * -1 means that no prefix is known. Dotted masks are turned into prefixes through a process-wide
 * table filled once.
 */
#include "helper-networking/Addresses/KRIPAddress.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>

namespace kr {

namespace {

std::string trim(const std::string& text)
{
    const char* space = " \t\n\r\v\f";
    auto first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    auto last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Empty parts are kept, so "a/" gives two parts and text without the separator gives one; callers
// rely on the count to reject malformed input.
std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

// A plain decimal number, as a number formatter reads one: sign, digits, optional fraction.
std::optional<std::int64_t> readNumber(const std::string& text)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    std::size_t digitsStart = i;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Tested before the multiplication, so value stays far below the 64-bit limit however many
        // digits follow.
        if (value > 1'000'000'000'000LL) return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    bool anyDigits = i > digitsStart;
    if (i < text.size() && text[i] == '.') {
        // Fraction digits are checked but dropped, so "24.7" reads as 24. They still count as
        // digits: ".5" gives 0, while a lone "." is refused.
        std::size_t fraction = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        anyDigits = anyDigits || i > fraction;
    }
    if (!anyDigits || i != text.size()) return std::nullopt;
    return negative ? -value : value;
}

std::uint32_t prefixMask(std::uint64_t prefix)
{
    // A prefix of 0 would shift a 32-bit value by 32, which is undefined, so it is answered first.
    // For 24 the shift gives 256, minus 1 is 0xff, and the complement is 0xffffff00.
    if (prefix == 0) return 0;
    return prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1);
}

std::map<std::string, std::int64_t>& maskTable()
{
    static std::map<std::string, std::int64_t> table;
    return table;
}

std::once_flag maskTableOnce;

std::uint32_t loadBigEndian(const std::uint8_t* b)
{
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) | b[3];
}

} // namespace

// IPv4 is tried first, which also covers the eight-digit hexadecimal form that isValidAddress
// accepts for that version only.
std::optional<KRIPAddress> KRIPAddress::ipAddressWithAddress(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    KRIPAddress address;
    if (isValidAddress(text, 4))
        address.setAddress(*text, 4);
    else if (isValidAddress(text, 6))
        address.setAddress(*text, 6);
    else
        return std::nullopt;
    return address;
}

KRIPAddress KRIPAddress::ipAddressWithSockAddr(const BSDSockAddr& sockAddr)
{
    KRIPAddress address;
    address.initWithSockAddr(sockAddr);
    return address;
}

void KRIPAddress::initWithSockAddr(const BSDSockAddr& sockAddr)
{
    // Family 0 counts as IPv4, so an all-zero structure reads as 0.0.0.0. The whole structure is
    // copied, port included; for an unknown family the stored bytes stay as they were and only the
    // version is cleared.
    if (sockAddr.family() == 0 || sockAddr.family() == kBSDFamilyInet) {
        std::memcpy(addr_.bytes.data(), sockAddr.bytes.data(), kBSDSockAddrInSize);
        ipVersion_ = 4;
    } else if (sockAddr.family() == kBSDFamilyInet6) {
        std::memcpy(addr_.bytes.data(), sockAddr.bytes.data(), kBSDSockAddrIn6Size);
        ipVersion_ = 6;
    } else {
        ipVersion_ = 0;
    }
}

std::optional<KRIPAddress> KRIPAddress::ipAddressWithAddressBytes(const std::vector<std::uint8_t>& data,
                                                                  std::int64_t ipVersion)
{
    BSDSockAddr sockAddr;
    // Longer input is accepted and its surplus ignored; input too short for the requested version
    // gives nothing.
    if (ipVersion == 6 && data.size() >= 16) {
        sockAddr.bytes[1] = kBSDFamilyInet6;
        std::memcpy(&sockAddr.bytes[kBSDIn6AddrOffset], data.data(), 16);
    } else if (ipVersion == 4 && data.size() >= 4) {
        sockAddr.bytes[1] = kBSDFamilyInet;
        std::memcpy(&sockAddr.bytes[kBSDInAddrOffset], data.data(), 4);
    } else {
        return std::nullopt;
    }
    return ipAddressWithSockAddr(sockAddr);
}

KRIPAddress KRIPAddress::ipAddressWithLinuxSockAddr(const sockaddr* sockAddr)
{
    BSDSockAddr bsd;
    if (sockAddr && sockAddr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sockAddr);
        // The BSD layout begins with a length byte and a family byte where Linux has one two-byte
        // family, so the fields are copied one at a time. Port and address are already in network
        // order and are not swapped.
        bsd.bytes[0] = kBSDSockAddrInSize;
        bsd.bytes[1] = kBSDFamilyInet;
        std::memcpy(&bsd.bytes[2], &in->sin_port, 2);
        std::memcpy(&bsd.bytes[kBSDInAddrOffset], &in->sin_addr, 4);
    } else if (sockAddr && sockAddr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sockAddr);
        bsd.bytes[0] = kBSDSockAddrIn6Size;
        bsd.bytes[1] = kBSDFamilyInet6;
        std::memcpy(&bsd.bytes[2], &in6->sin6_port, 2);
        std::memcpy(&bsd.bytes[4], &in6->sin6_flowinfo, 4);
        std::memcpy(&bsd.bytes[kBSDIn6AddrOffset], &in6->sin6_addr, 16);
        std::memcpy(&bsd.bytes[24], &in6->sin6_scope_id, 4);
    } else {
        // A family byte of 0 would be taken for IPv4 by initWithSockAddr, so a null or unsupported
        // address gets a value that ends as version 0.
        bsd.bytes[1] = 0xff;
    }
    return ipAddressWithSockAddr(bsd);
}

// The reverse of ipAddressWithLinuxSockAddr. Without a valid version it returns false, with out
// zeroed and length left unset, so callers must check the result before using length.
bool KRIPAddress::toLinuxSockAddr(sockaddr_storage& out, socklen_t& length) const
{
    std::memset(&out, 0, sizeof out);
    if (ipVersion_ == 4) {
        auto* in = reinterpret_cast<sockaddr_in*>(&out);
        in->sin_family = AF_INET;
        std::memcpy(&in->sin_port, &addr_.bytes[2], 2);
        std::memcpy(&in->sin_addr, &addr_.bytes[kBSDInAddrOffset], 4);
        length = sizeof(sockaddr_in);
        return true;
    }
    if (ipVersion_ == 6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&out);
        in6->sin6_family = AF_INET6;
        std::memcpy(&in6->sin6_port, &addr_.bytes[2], 2);
        std::memcpy(&in6->sin6_flowinfo, &addr_.bytes[4], 4);
        std::memcpy(&in6->sin6_addr, &addr_.bytes[kBSDIn6AddrOffset], 16);
        std::memcpy(&in6->sin6_scope_id, &addr_.bytes[24], 4);
        length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

const std::uint8_t* KRIPAddress::addressBytes() const
{
    // Version 0 also yields the IPv4 position, so the pointer is never null but means an address
    // only when a version is set.
    return &addr_.bytes[ipVersion_ == 6 ? kBSDIn6AddrOffset : kBSDInAddrOffset];
}

void KRIPAddress::setAddress(const std::string& text, std::int64_t ipVersion)
{
    // This step cannot disturb a valid IPv6 text: such text contains a colon, so it never passes
    // for eight hexadecimal digits.
    std::string decimal = hexFormatToDecimal(text);
    std::uint8_t bytes[16];
    if (ipVersion == 4 && inet_pton(AF_INET, decimal.c_str(), bytes) == 1) {
        addr_.bytes[1] = kBSDFamilyInet;
        std::memcpy(&addr_.bytes[kBSDInAddrOffset], bytes, 4);
        ipVersion_ = 4;
    } else if (ipVersion == 6 && inet_pton(AF_INET6, decimal.c_str(), bytes) == 1) {
        addr_.bytes[1] = kBSDFamilyInet6;
        std::memcpy(&addr_.bytes[kBSDIn6AddrOffset], bytes, 16);
        ipVersion_ = 6;
    } else {
        // After a failed parse the earlier bytes remain, but version 0 makes address() return
        // nothing.
        ipVersion_ = 0;
    }
}

std::optional<std::string> KRIPAddress::address() const
{
    char text[INET6_ADDRSTRLEN];
    if (ipVersion_ == 4) return inet_ntop(AF_INET, addressBytes(), text, sizeof text);
    if (ipVersion_ == 6) return inet_ntop(AF_INET6, addressBytes(), text, sizeof text);
    return std::nullopt;
}

std::optional<std::string> KRIPAddress::arpaAddress() const
{
    auto text = address();
    if (!text) return std::nullopt;
    if (ipVersion_ == 4) {
        auto parts = split(*text, '.');
        if (parts.size() != 4) return std::nullopt;
        return parts[3] + "." + parts[2] + "." + parts[1] + "." + parts[0] + ".in-addr.arpa";
    }
    static const char* hex = "0123456789abcdef";
    std::string name;
    const std::uint8_t* bytes = addressBytes();
    // IPv6 names go by half bytes, from the last byte to the first and low half before high: a
    // final byte 0x1f contributes "f.1.".
    for (int i = 15; i >= 0; --i) {
        name += hex[bytes[i] & 0xf];
        name += '.';
        name += hex[bytes[i] >> 4];
        name += '.';
    }
    return name + "ip6.arpa";
}

bool KRIPAddress::isValidAddress(const std::optional<std::string>& text, std::int64_t ipVersion)
{
    if (!text) return false;
    std::uint8_t bytes[16];
    if (ipVersion == 4) return inet_pton(AF_INET, hexFormatToDecimal(*text).c_str(), bytes) == 1;
    if (ipVersion == 6) return inet_pton(AF_INET6, text->c_str(), bytes) == 1;
    return false;
}

std::string KRIPAddress::hexFormatToDecimal(const std::string& text)
{
    std::string rest = text;
    if (rest.size() == 10 && rest.compare(0, 2, "0x") == 0) rest = rest.substr(2);
    if (rest.size() != 8 || rest.find_first_not_of("0123456789abcdef") != std::string::npos) return rest;
    unsigned b[4];
    for (int i = 0; i < 4; ++i) b[i] = std::stoul(rest.substr(i * 2, 2), nullptr, 16);
    char out[20];
    std::snprintf(out, sizeof out, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return out;
}

// Equality is by printed address, so port and scope do not count, and two objects without an
// address are equal to each other.
bool KRIPAddress::isEqualToIPAddress(const KRIPAddress* other) const
{
    return other && address() == other->address();
}

std::size_t KRIPAddress::hash() const
{
    // Hashes the same text that equality compares, which keeps equal addresses in the same bucket;
    // an object without an address hashes as "".
    return std::hash<std::string>{}(address().value_or(""));
}

// ---- KRIPNetwork

KRIPNetwork::KRIPNetwork() : ipv4Mask_(std::make_shared<KRIPAddress>())
{
    generateIPv4CIDRDictionary();
}

std::optional<KRIPNetwork> KRIPNetwork::initWithAddressAndMask(const std::optional<std::string>& text)
{
    if (!text) return std::nullopt;
    KRIPNetwork network;
    network.setAddressAndMask(*text);
    return network;
}

std::optional<KRIPNetwork> KRIPNetwork::initWithAddress(const std::optional<std::string>& address,
                                                        const std::optional<std::string>& mask)
{
    if (!address || !mask) return std::nullopt;
    KRIPNetwork network;
    network.setAddress(*address, *mask);
    return network;
}

KRIPNetwork KRIPNetwork::initWithAddress(const std::string& address, std::int64_t prefix)
{
    KRIPNetwork network;
    network.setAddress(address, prefix);
    return network;
}

KRIPNetwork KRIPNetwork::initWithSockAddr(const BSDSockAddr& sockAddr)
{
    KRIPNetwork network;
    // Fills in the address only; the mask or prefix has to be supplied by a separate call to
    // setMask or setPrefixAsSockAddr.
    network.KRIPAddress::initWithSockAddr(sockAddr);
    return network;
}

void KRIPNetwork::invalidate()
{
    ipVersion_ = 0;
    cidrPrefix_ = -1;
}

void KRIPNetwork::setAddressAndMask(const std::string& text)
{
    auto parts = split(trim(text), '/');
    if (parts.size() != 2) return invalidate();
    if (isValidAddress(parts[1], 4)) return setAddress(parts[0], parts[1]);
    if (auto number = readNumber(parts[1])) return setAddress(parts[0], *number);
    invalidate();
}

void KRIPNetwork::setAddress(const std::string& address, const std::string& mask)
{
    // Textual masks exist for IPv4 only, so an IPv6 address with one is invalidated here.
    if (!isValidAddress(address, 4) || !isValidAddress(mask, 4)) return invalidate();
    KRIPAddress::setAddress(address, 4);
    auto maskAddress = std::make_shared<KRIPAddress>();
    maskAddress->setAddress(mask, 4);
    // The pointer is replaced instead of changing the object behind it, so another holder of the
    // old mask is unaffected.
    ipv4Mask_ = maskAddress;
    cidrPrefix_ = ipv4MaskToCIDR(hexFormatToDecimal(mask));
}

void KRIPNetwork::setAddress(const std::string& address, std::int64_t prefix)
{
    // As an unsigned value a negative prefix becomes huge, so the single upper-bound test rejects
    // it too.
    const auto unsignedPrefix = static_cast<std::uint64_t>(prefix);
    if (isValidAddress(address, 4)) {
        // An IPv4 prefix takes the detour through its dotted mask, so the mask object and the
        // prefix are both set by the same overload.
        if (auto mask = ipv4CIDRToMask(prefix)) setAddress(address, *mask);
        return;
    }
    if (isValidAddress(address, 6) && unsignedPrefix <= 128) {
        KRIPAddress::setAddress(address, 6);
        cidrPrefix_ = prefix;
        return;
    }
    invalidate();
}

void KRIPNetwork::setMask(const KRIPAddress& mask)
{
    ipv4Mask_ = std::make_shared<KRIPAddress>(mask);
    // The prefix is dropped because it described the former mask; readers then fall back to the
    // mask object.
    cidrPrefix_ = -1;
}

// Takes a mask in socket address form and counts its bits. A null pointer means an unknown prefix,
// while a length of 0 means a prefix of 0.
void KRIPNetwork::setPrefixAsSockAddr(const BSDSockAddr* sockAddr)
{
    if (!sockAddr) {
        cidrPrefix_ = -1;
        return;
    }
    if (sockAddr->length() == 0) {
        cidrPrefix_ = 0;
        return;
    }
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        // Each byte adds its count of leading one bits: seven bytes of 255 and one of 240 give 56
        // + 4 = 60. A byte that is not a run of leading ones makes the prefix unknown.
        switch (sockAddr->bytes[kBSDIn6AddrOffset + i]) {
        case 0: break;
        case 128: sum += 1; break;
        case 192: sum += 2; break;
        case 224: sum += 3; break;
        case 240: sum += 4; break;
        case 248: sum += 5; break;
        case 252: sum += 6; break;
        case 254: sum += 7; break;
        case 255: sum += 8; break;
        default: cidrPrefix_ = -1; return;
        }
    }
    cidrPrefix_ = sum;
}

std::optional<std::string> KRIPNetwork::ipv4CIDRToMask(std::int64_t prefix)
{
    const auto n = static_cast<std::uint64_t>(prefix);
    if (n > 32) return std::nullopt;
    std::uint32_t mask = prefixMask(n);
    char out[20];
    std::snprintf(out, sizeof out, "%d.%d.%d.%d", int(mask >> 24), int((mask >> 16) & 0xff),
                  int((mask >> 8) & 0xff), int(mask & 0xff));
    return out;
}

std::int64_t KRIPNetwork::ipv4MaskToCIDR(const std::string& mask)
{
    generateIPv4CIDRDictionary();
    // find is used because operator[] would insert a missing mask into the shared table, which
    // must not change once it is filled.
    auto found = maskTable().find(mask);
    return found == maskTable().end() ? 0 : found->second;
}

void KRIPNetwork::generateIPv4CIDRDictionary()
{
    // call_once lets several threads build networks at the same time; later lookups need no lock
    // since the 33 entries, for prefixes 0 to 32, stay fixed.
    std::call_once(maskTableOnce, [] {
        for (std::int64_t n = 0; n <= 32; ++n) maskTable()[*ipv4CIDRToMask(n)] = n;
    });
}

std::optional<std::string> KRIPNetwork::addressAndMask() const
{
    if (!isValid()) return std::nullopt;
    std::optional<std::string> tail;
    if (cidrPrefix_ >= 0)
        tail = ipVersion_ == 4 ? ipv4CIDRToMask(cidrPrefix_) : std::optional<std::string>(std::to_string(cidrPrefix_));
    else
        tail = mask();
    return *address() + "/" + tail.value_or("(null)");
}

std::optional<std::string> KRIPNetwork::shortAddressAndMask() const
{
    if (!isValid()) return std::nullopt;
    std::string tail = cidrPrefix_ >= 0 ? std::to_string(cidrPrefix_) : mask().value_or("(null)");
    return *address() + "/" + tail;
}

std::optional<std::string> KRIPNetwork::mask() const
{
    if (ipVersion_ == 6) return std::to_string(prefix());
    if (ipVersion_ == 4) return ipv4Mask_->address();
    return std::nullopt;
}

// For IPv4 this is the mask as a number in host order, 0xffffff00 for a prefix of 24; for IPv6 it
// is the prefix length itself.
std::uint64_t KRIPNetwork::maskAsInt() const
{
    if (ipVersion_ == 6) return static_cast<std::uint64_t>(cidrPrefix_);
    if (ipVersion_ != 4) return 0;
    if (cidrPrefix_ >= 0) return prefixMask(static_cast<std::uint64_t>(cidrPrefix_));
    if (!ipv4Mask_->isValid()) return 0;
    return loadBigEndian(&ipv4Mask_->getSockAddr()->bytes[kBSDInAddrOffset]);
}

std::int64_t KRIPNetwork::prefix() const
{
    return isValid() ? cidrPrefix_ : -1;
}

bool KRIPNetwork::networkContainsIPAddress(const KRIPAddress& other) const
{
    if (ipVersion_ == 4) {
        const std::uint32_t network = loadBigEndian(addressBytes());
        const std::uint32_t candidate = loadBigEndian(&other.getSockAddr()->bytes[kBSDInAddrOffset]);
        if (cidrPrefix_ >= 0 && (candidate & prefixMask(static_cast<std::uint64_t>(cidrPrefix_))) == network)
            return true;
        const std::uint32_t mask = loadBigEndian(&ipv4Mask_->getSockAddr()->bytes[kBSDInAddrOffset]);
        return (candidate & mask) == network;
    }
    if (ipVersion_ == 6) {
        const std::uint8_t* mine = addressBytes();
        const std::uint8_t* theirs = &other.getSockAddr()->bytes[kBSDIn6AddrOffset];
        const std::int64_t bits = cidrPrefix_ < 0 ? 0 : std::min<std::int64_t>(cidrPrefix_, 128);
        for (int i = 0; i < 16; ++i) {
            // Number of prefix bits that fall into byte i. For a prefix of 60, bytes 0 to 6 keep
            // 8, byte 7 keeps 60 - 56 = 4 with mask 0xf0, and the rest keep none.
            const std::int64_t keep = std::clamp<std::int64_t>(bits - i * 8, 0, 8);
            const std::uint8_t byteMask = keep == 0 ? 0 : std::uint8_t(0xff << (8 - keep));
            if ((theirs[i] & byteMask) != mine[i]) return false;
        }
        return true;
    }
    return false;
}

bool KRIPNetwork::isDefault() const
{
    const std::uint8_t* bytes = addressBytes();
    if (ipVersion_ == 4) {
        if (loadBigEndian(bytes) != 0) return false;
        const BSDSockAddr* mask = ipv4Mask_->getSockAddr();
        return loadBigEndian(&mask->bytes[kBSDInAddrOffset]) == 0 || mask->length() == 0;
    }
    if (ipVersion_ == 6) {
        for (int i = 0; i < 16; ++i)
            if (bytes[i] != 0) return false;
        // An unknown prefix of -1 does not count as default; only an explicit 0 does.
        return cidrPrefix_ == 0;
    }
    return false;
}

} // namespace kr
