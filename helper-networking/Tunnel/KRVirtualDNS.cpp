/*
 * Resolves names to addresses through DNS over lwIP datagram sockets. lookup settles numeric names
 * without any traffic, then goes through the record types and, for each, the servers. ask sends
 * what buildQuery encoded and gives each datagram from the right source to parseAnswer until one
 * is accepted, the server reports an error or the tries run out. Nothing is kept between calls, so
 * there is no cache, and each ask opens and closes its own socket.
 */
#include "helper-networking/Tunnel/KRVirtualDNS.hpp"

#include "helper-networking/Platform/KRRandom.hpp"

#include <lwip/inet.h>
#include <lwip/sockets.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>

namespace kr::virtualdns {

namespace {

constexpr std::uint16_t kClassIN = 1;
// With the wait below, a silent server costs 2 x 2000 ms, or 4 s, per record type. Two silent
// servers and both types add up to 16 s.
constexpr int kTriesPerServer = 2;
constexpr int kWaitMilliseconds = 2000;
constexpr int kMaxPointerJumps = 16;

// Big-endian, as DNS numbers are on the wire. The caller must have checked that two bytes are
// there.
std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// DNS names match in any case, and a final dot only marks the root: "Example.COM." and
// "example.com" come out equal.
std::string lowered(std::string text)
{
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Reads the name at offset; offset moves past it as it sits in the message. Pointers may only
// go backwards and are bounded in number, so a loop in them cannot hang.
std::optional<std::string> readName(const std::uint8_t* data, std::size_t length, std::size_t& offset)
{
    std::string name;
    // The reading position, which follows pointers. offset is written only once, at the first
    // pointer or, without one, after the closing zero, because the message goes on there.
    std::size_t at = offset;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
        if (at >= length) return std::nullopt;
        const std::uint8_t label = data[at];
        // Two set top bits mark a pointer; the other 14 bits are an offset into the message. 0xC0
        // 0x0C gives 12, the first byte after the header.
        if ((label & 0xC0) == 0xC0) {
            // Going backwards does not rule out a loop by itself: labels read after a jump can
            // lead forward to the same pointer again. Hence the count.
            if (at + 1 >= length || ++jumps > kMaxPointerJumps) return std::nullopt;
            const std::size_t target = static_cast<std::size_t>(label & 0x3F) << 8 | data[at + 1];
            if (target >= at) return std::nullopt;
            if (!jumped) offset = at + 2;
            jumped = true;
            at = target;
            continue;
        }
        // The two remaining patterns of the top bits are no plain label. Past this line a label is
        // at most 63 bytes long.
        if (label & 0xC0) return std::nullopt;
        if (label == 0) {
            if (!jumped) offset = at + 1;
            return name;
        }
        if (at + 1 + label > length) return std::nullopt;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(data + at + 1), label);
        if (name.size() > 255) return std::nullopt;
        at += 1 + label;
    }
}

// An ipVersion of 4 or 6 excludes the other family; any other value, such as 0, accepts both.
std::optional<KRIPAddress> numericAddress(const std::string& name, std::int64_t ipVersion)
{
    if (ipVersion != 6 && KRIPAddress::isValidAddress(name, 4)) return KRIPAddress::ipAddressWithAddress(name);
    if (ipVersion != 4 && KRIPAddress::isValidAddress(name, 6)) return KRIPAddress::ipAddressWithAddress(name);
    return std::nullopt;
}

std::optional<std::vector<KRIPAddress>> ask(const std::string& name, std::uint16_t type, const KRIPAddress& server)
{
    // The target is a sockaddr_in, so a server with an IPv6 address is passed over, which lookup
    // treats like one that gave no answer.
    if (server.ipVersion() != 4) return std::nullopt;
    const int socket = lwip_socket(AF_INET, SOCK_DGRAM, 0);
    if (socket < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    std::memcpy(&to.sin_addr, server.getSockAddr()->bytes.data() + kBSDInAddrOffset, 4);
    std::optional<std::vector<KRIPAddress>> result;
    bool failed = false;
    for (int attempt = 0; attempt < kTriesPerServer && !result && !failed; ++attempt) {
        // Each try has an id of its own, so a late reply to the first is normally dropped during
        // the second.
        const auto id = static_cast<std::uint16_t>(KRRandom::randomInRange(65536));
        const auto query = buildQuery(id, name, type);
        // The name stays the same, so a query that cannot be built now would fail on the next try
        // too.
        if (!query) break;
        if (lwip_sendto(socket, query->data(), query->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) continue;
        // Fixed once per try: stray datagrams use up the wait instead of starting it afresh.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMilliseconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) break;
            pollfd waiting{socket, POLLIN, 0};
            if (lwip_poll(&waiting, 1, static_cast<int>(left)) <= 0) break;
            std::uint8_t answer[1500];
            sockaddr_in from{};
            socklen_t fromLength = sizeof from;
            const ssize_t count = lwip_recvfrom(socket, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (count <= 0) continue;
            // Only the asked server's port 53 may answer.
            if (from.sin_family != AF_INET || from.sin_port != to.sin_port || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
            auto parsed = parseAnswer(answer, static_cast<std::size_t>(count), id, name, type, &failed);
            // An error from the server itself ends the outer loop as well; asking it again is left
            // out in favour of the next server.
            if (failed) break;
            if (!parsed) continue;
            result = std::move(parsed);
            break;
        }
    }
    lwip_close(socket);
    return result;
}

} // namespace

std::optional<std::vector<std::uint8_t>> buildQuery(std::uint16_t id, const std::string& name, std::uint16_t type)
{
    std::string trimmed = name;
    if (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
    // 253 characters become 255 bytes on the wire: each dot turns into a length byte, and the
    // first length byte and the closing zero are added.
    if (trimmed.empty() || trimmed.size() > 253) return std::nullopt;
    // The 12-byte header: the id, flags that ask for recursion, a count of one question and three
    // counts of zero.
    std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), 0x01, 0x00,
                                       0, 1, 0, 0, 0, 0, 0, 0};
    std::size_t start = 0;
    // Writes each label behind its length, so "ab.cde" becomes 2 a b 3 c d e. The <= catches an
    // empty label at the end: "a.." is trimmed to "a." and gets a last pass of size 0, which is
    // refused.
    while (start <= trimmed.size()) {
        const std::size_t dot = std::min(trimmed.find('.', start), trimmed.size());
        const std::size_t size = dot - start;
        if (size == 0 || size > 63) return std::nullopt;
        query.push_back(static_cast<std::uint8_t>(size));
        query.insert(query.end(), trimmed.begin() + static_cast<std::ptrdiff_t>(start),
                     trimmed.begin() + static_cast<std::ptrdiff_t>(dot));
        start = dot + 1;
    }
    query.push_back(0);
    query.insert(query.end(), {static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, kClassIN});
    return query;
}

std::optional<std::vector<KRIPAddress>> parseAnswer(const std::uint8_t* data, std::size_t length, std::uint16_t id,
                                                    const std::string& name, std::uint16_t type, bool* serverFailed)
{
    // Cleared before any check, so the flag is set only for an error in a reply that matched the
    // query.
    if (serverFailed) *serverFailed = false;
    if (!data || length < 12) return std::nullopt;
    if (read16(data) != id) return std::nullopt;
    const std::uint16_t flags = read16(data + 2);
    if (!(flags & 0x8000)) return std::nullopt;
    const unsigned rcode = flags & 0x000F;
    if (read16(data + 4) != 1) return std::nullopt;
    const std::uint16_t answers = read16(data + 6);
    std::size_t offset = 12;
    // The question is compared before the response code is looked at, so an error meant for
    // another query cannot stop the retries.
    const auto asked = readName(data, length, offset);
    if (!asked || lowered(*asked) != lowered(name) || offset + 4 > length) return std::nullopt;
    if (read16(data + offset) != type || read16(data + offset + 2) != kClassIN) return std::nullopt;
    offset += 4;
    std::vector<KRIPAddress> found;
    // NXDOMAIN is an answer: the name has no addresses. Other errors let the next server try.
    if (rcode == 3) return found;
    if (rcode != 0) {
        if (serverFailed) *serverFailed = true;
        return std::nullopt;
    }
    for (std::uint16_t i = 0; i < answers; ++i) {
        // The 10 bytes after the name are type, class, a 4-byte lifetime and the data length,
        // which is why size is read at 8. One record cut short discards the whole response, with
        // any addresses found so far.
        if (!readName(data, length, offset) || offset + 10 > length) return std::nullopt;
        const std::uint16_t recordType = read16(data + offset);
        const std::uint16_t recordClass = read16(data + offset + 2);
        const std::uint16_t size = read16(data + offset + 8);
        offset += 10;
        if (offset + size > length) return std::nullopt;
        // CNAME chains come with their target's records; only the asked type's data counts.
        if (recordClass == kClassIN && recordType == type && size == (type == kTypeA ? 4u : 16u)) {
            auto address = KRIPAddress::ipAddressWithAddressBytes(std::vector<std::uint8_t>(data + offset, data + offset + size),
                                                                  type == kTypeA ? 4 : 6);
            if (address && std::find(found.begin(), found.end(), *address) == found.end()) found.push_back(*address);
        }
        // Steps over the data by its stated length, whether the record was used or not, to reach
        // the next name.
        offset += size;
    }
    return found;
}

std::optional<std::vector<KRIPAddress>> lookup(const std::string& name, std::int64_t ipVersion,
                                               const std::vector<KRIPAddress>& servers)
{
    if (const auto numeric = numericAddress(name, ipVersion)) return std::vector<KRIPAddress>{*numeric};
    if (numericAddress(name, 0)) return std::nullopt;
    std::vector<std::uint16_t> types;
    if (ipVersion == 4) types = {kTypeA};
    else if (ipVersion == 6) types = {kTypeAAAA};
    else types = {kTypeA, kTypeAAAA};
    for (const std::uint16_t type : types) {
        for (const auto& server : servers) {
            auto found = ask(name, type, server);
            if (!found) continue;
            // A server that answers settles the type, with addresses or without.
            if (!found->empty()) return found;
            break;
        }
    }
    return std::nullopt;
}

} // namespace kr::virtualdns
