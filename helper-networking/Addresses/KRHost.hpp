#pragma once

// A host known by a name or a literal address. The name is turned into its ASCII (IDNA) form
// when the host is made and resolved on first demand; the lookup is the one operation a
// subclass replaces.

#include "helper-networking/Addresses/KRIPAddress.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kr {

class KRHost {
public:
    explicit KRHost(const std::string& name);
    virtual ~KRHost() = default;
    static KRHost hostWithName(const std::string& name) { return KRHost(name); }

    const std::string& domainName() const { return domainName_; }
    // Resolves when nothing is stored yet; a failed lookup stores nothing, so the next call retries.
    const std::optional<std::vector<KRIPAddress>>& addresses();
    std::optional<KRIPAddress> address();
    std::optional<KRIPAddress> randomAddress();
    std::optional<KRIPAddress> addressIPv4() { return firstOfVersion(4); }
    std::optional<KRIPAddress> addressIPv6() { return firstOfVersion(6); }
    std::optional<std::vector<KRIPAddress>> addressesIPv4() { return allOfVersion(4); }
    std::optional<std::vector<KRIPAddress>> addressesIPv6() { return allOfVersion(6); }

    // Version 0, 4 or 6; nothing when the resolver fails or finds nothing. Duplicates go.
    virtual std::optional<std::vector<KRIPAddress>> _dnsLookup(const std::string& name, std::int64_t ipVersion);

    static std::string IDNAEncodeName(const std::string& name) { return IDNAEncodedString(name); }
    static std::string IDNADecodeName(const std::string& name) { return IDNADecodedString(name); }
    // Label by label ("." and "@" separate): NFKC, then "xn--" and Punycode for labels with
    // characters outside U+0001..U+007F. A label Punycode refuses is left out.
    static std::string IDNAEncodedString(const std::string& text);
    // Labels starting "xn--" in any case are decoded; one that fails to decode is left out.
    static std::string IDNADecodedString(const std::string& text);
    static std::optional<std::string> punycodeEncodedString(const std::string& label);
    static std::optional<std::string> punycodeDecodedString(const std::string& label);

private:
    std::optional<KRIPAddress> firstOfVersion(std::int64_t version);
    std::optional<std::vector<KRIPAddress>> allOfVersion(std::int64_t version);

    std::optional<std::vector<KRIPAddress>> allAddresses_;
    std::string domainName_;
};

} // namespace kr
