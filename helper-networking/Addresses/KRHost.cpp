/*
 * Turns a host name or literal address into a list of IP addresses and converts names between
 * Unicode and their ASCII form. The constructor stores either the literal as a ready result or the
 * encoded name; the accessors all go through addresses(), which calls the virtual lookup while no
 * result is stored. Version filters work on that one stored list, so IPv4 and IPv6 answers come
 * from the same lookup. The name conversions are static and share one label splitter.
 */
#include "helper-networking/Addresses/KRHost.hpp"

#include "CorvantisCore/IP/Punycode.hpp"
#include "CorvantisCore/IP/UnicodeText.hpp"
#include "helper-networking/Platform/KRRandom.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace kr {

namespace {

// Works through UTF-16 because ICU normalizes that form. Any ICU failure, malformed UTF-8
// included, gives nothing, and the caller chooses the fallback.
std::optional<std::string> nfkc(const std::string& text)
{
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFKCInstance(&status);
    if (U_FAILURE(status)) return std::nullopt;
    // A UTF-8 text never needs more UTF-16 units than it has bytes; the extra unit leaves room for
    // the terminator.
    std::vector<UChar> utf16(text.size() + 1);
    int32_t length = 0;
    u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &length, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // NFKC can grow a text many times over (U+FDFA becomes 18 characters).
    std::vector<UChar> normalized(static_cast<std::size_t>(length) * 18 + 1);
    const int32_t normalizedLength = unorm2_normalize(normalizer, utf16.data(), length, normalized.data(),
                                                      static_cast<int32_t>(normalized.size()), &status);
    if (U_FAILURE(status)) return std::nullopt;
    // One UTF-16 unit takes at most 3 bytes in UTF-8; a surrogate pair takes 4 bytes for its two
    // units and fits too.
    std::string out(static_cast<std::size_t>(normalizedLength) * 3 + 1, '\0');
    int32_t outLength = 0;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, normalized.data(), normalizedLength, &status);
    if (U_FAILURE(status)) return std::nullopt;
    out.resize(static_cast<std::size_t>(outLength));
    return out;
}

bool isSeparator(char c) { return c == '.' || c == '@'; }

// Alternating labels and separator runs; each label goes through `convert`.
std::string mapLabels(const std::string& text, const std::function<std::string(const std::string&)>& convert)
{
    // Each round consumes a label, a separator run or both, so the loop ends. Separators are
    // copied unchanged and empty labels never reach the converter: "a..b" becomes convert("a"),
    // "..", convert("b").
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = i;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        if (end > i) out += convert(text.substr(i, end - i));
        i = end;
        while (end < text.size() && isSeparator(text[end])) ++end;
        out += text.substr(i, end - i);
        i = end;
    }
    return out;
}

} // namespace

KRHost::KRHost(const std::string& name)
{
    // A literal fills the address list at once, so it is never looked up. For a name the lookup
    // waits for the first accessor call, since a subclass's override could not be reached from
    // this constructor.
    if (auto literal = KRIPAddress::ipAddressWithAddress(name)) {
        domainName_ = name;
        allAddresses_ = std::vector<KRIPAddress>{*literal};
    } else {
        domainName_ = IDNAEncodeName(name);
    }
}

const std::optional<std::vector<KRIPAddress>>& KRHost::addresses()
{
    if (!allAddresses_) allAddresses_ = _dnsLookup(domainName_, 0);
    return allAddresses_;
}

std::optional<KRIPAddress> KRHost::address()
{
    const auto& all = addresses();
    // An overriding lookup may hand back an empty list, on which front() would be undefined.
    if (!all || all->empty()) return std::nullopt;
    return all->front();
}

std::optional<KRIPAddress> KRHost::randomAddress()
{
    const auto& all = addresses();
    if (!all) return std::nullopt;
    return KRRandom::randomObjectInArray(*all);
}

std::optional<KRIPAddress> KRHost::firstOfVersion(std::int64_t version)
{
    auto found = allOfVersion(version);
    if (!found) return std::nullopt;
    // front() is valid here because allOfVersion returns nothing instead of an empty list.
    return found->front();
}

// Keeps the resolver's order, which makes the first match the preferred address of that version.
std::optional<std::vector<KRIPAddress>> KRHost::allOfVersion(std::int64_t version)
{
    const auto& all = addresses();
    if (!all) return std::nullopt;
    std::vector<KRIPAddress> found;
    for (const auto& address : *all)
        if (address.ipVersion() == version) found.push_back(address);
    if (found.empty()) return std::nullopt;
    return found;
}

std::optional<std::vector<KRIPAddress>> KRHost::_dnsLookup(const std::string& name, std::int64_t ipVersion)
{
    // No socket type is set, so getaddrinfo may list one address several times, once per type; the
    // search before push_back folds these into one while keeping the order.
    addrinfo hints{};
    hints.ai_family = ipVersion == 4 ? AF_INET : ipVersion == 6 ? AF_INET6 : AF_UNSPEC;
    addrinfo* list = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
    std::vector<KRIPAddress> found;
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (!entry->ai_addr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* bytes = nullptr;
        if (entry->ai_family == AF_INET) bytes = &reinterpret_cast<sockaddr_in*>(entry->ai_addr)->sin_addr;
        else if (entry->ai_family == AF_INET6) bytes = &reinterpret_cast<sockaddr_in6*>(entry->ai_addr)->sin6_addr;
        // Entries of other families leave bytes null and are skipped. Going through text carries
        // over the address alone, without port or scope.
        if (!bytes || !inet_ntop(entry->ai_family, bytes, text, sizeof text)) continue;
        auto address = KRIPAddress::ipAddressWithAddress(std::string(text));
        if (address && std::find(found.begin(), found.end(), *address) == found.end()) found.push_back(*address);
    }
    freeaddrinfo(list);
    if (found.empty()) return std::nullopt;
    return found;
}

std::string KRHost::IDNAEncodedString(const std::string& text)
{
    // Normalizing comes before splitting because it can create separators: a full-width full stop
    // (U+FF0E) turns into ".". Text that cannot be normalized is used as it stands.
    const std::string normalized = nfkc(text).value_or(text);
    return mapLabels(normalized, [](const std::string& label) -> std::string {
        // Both bounds are needed because char may be signed or unsigned: a byte such as 0xc3 fails
        // the first test in one case and the second in the other.
        const bool ascii = std::all_of(label.begin(), label.end(),
                                       [](char c) { return c >= 0x01 && static_cast<unsigned char>(c) <= 0x7f; });
        if (ascii) return label;
        // For example "bücher.example" becomes "xn--bcher-kva.example"; the second label is ASCII
        // and passes unchanged, with its case kept.
        auto encoded = punycodeEncodedString(label);
        return encoded ? "xn--" + *encoded : std::string();
    });
}

std::string KRHost::IDNADecodedString(const std::string& text)
{
    return mapLabels(text, [](const std::string& label) -> std::string {
        // Only the copied prefix is lowered, so a label that is not encoded returns with its own
        // case. A label shorter than four characters simply gives a shorter prefix.
        std::string prefix = label.substr(0, 4);
        std::transform(prefix.begin(), prefix.end(), prefix.begin(), [](unsigned char c) { return std::tolower(c); });
        if (prefix != "xn--") return label;
        return punycodeDecodedString(label.substr(4)).value_or("");
    });
}

std::optional<std::string> KRHost::punycodeEncodedString(const std::string& label)
{
    return corvantis::Punycode().encode(label);
}

std::optional<std::string> KRHost::punycodeDecodedString(const std::string& label)
{
    // The basic part (before the last "-", unless that is the first character) is ASCII; the
    // digits after it may be written in either case.
    const auto delimiter = label.rfind('-');
    // In "bcher-kva" the last "-" is at index 5, so the digits start at 6 and indexes 0 to 4 are
    // checked as the basic part. With no delimiter, or only a leading one, everything counts as
    // digits.
    const std::size_t digitsStart = delimiter == std::string::npos || delimiter == 0 ? 0 : delimiter + 1;
    // Written as i + 1 so that a digitsStart of 0 skips the loop; subtracting 1 from the unsigned
    // value would wrap around.
    for (std::size_t i = 0; i + 1 < digitsStart; ++i)
        if (static_cast<unsigned char>(label[i]) >= 0x80) return std::nullopt;
    std::string normalized = label;
    // Only the digits are lowered; capitals in the basic part are real characters of the label and
    // keep their case.
    for (std::size_t i = digitsStart; i < normalized.size(); ++i)
        if (normalized[i] >= 'A' && normalized[i] <= 'Z') normalized[i] = static_cast<char>(normalized[i] - 'A' + 'a');
    return corvantis::Punycode().decode(normalized);
}

} // namespace kr
