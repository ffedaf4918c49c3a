#include <algorithm>

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/internal/IntegerText.hpp"

namespace corvantis {

namespace text = unicode_text;
using configuration_detail::readInteger;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) { return std::find(list.begin(), list.end(), name) != list.end(); }

std::string readingProtocol(const std::string& proto) {
    if (proto == "tcp") return "tcp-client";
    if (proto == "tcp4") return "tcp4-client";
    if (proto == "tcp6") return "tcp6-client";
    return proto;
}

std::string writingProtocol(const std::string& proto) {
    if (proto == "tcp-client") return "tcp";
    if (proto == "tcp4-client") return "tcp4";
    if (proto == "tcp6-client") return "tcp6";
    return proto;
}

// The server list patterns are anchored and lazy; over the lower-cased piece they reduce to the
// scans below. As in ICU, "." stops at line terminators and "$" also matches before one final
// line terminator.
bool isLineTerminator(char32_t c) { return c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool atEnd(std::u32string_view piece, std::size_t position) {
    const std::u32string_view rest = piece.substr(position);
    return rest.empty() || rest == U"\r\n" || (rest.size() == 1 && isLineTerminator(rest[0]));
}

bool isIPv6Character(char32_t c) { return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || c == U':'; }

bool isDigit(char32_t c) { return c >= U'0' && c <= U'9'; }

std::size_t skip(std::u32string_view piece, std::size_t position, bool (*in)(char32_t)) {
    while (position < piece.size() && in(piece[position])) ++position;
    return position;
}

struct AddressAndPort {
    std::u32string address;
    std::optional<std::u32string> port;
};

// ^\[([0-9a-f:]*?)\]:([0-9]*?)$
std::optional<AddressAndPort> bracketedWithPort(std::u32string_view piece) {
    if (piece.empty() || piece[0] != U'[') return std::nullopt;
    const std::size_t close = skip(piece, 1, isIPv6Character);
    if (close + 1 >= piece.size() || piece[close] != U']' || piece[close + 1] != U':') return std::nullopt;
    const std::size_t end = skip(piece, close + 2, isDigit);
    if (!atEnd(piece, end)) return std::nullopt;
    return AddressAndPort{std::u32string(piece.substr(1, close - 1)), std::u32string(piece.substr(close + 2, end - close - 2))};
}

// ^\[?([0-9a-f:]*?)\]?$
std::optional<AddressAndPort> ipv6WithoutPort(std::u32string_view piece) {
    const std::size_t start = !piece.empty() && piece[0] == U'[' ? 1 : 0;
    const std::size_t stop = skip(piece, start, isIPv6Character);
    std::size_t end = stop;
    if (end < piece.size() && piece[end] == U']') ++end;
    if (!atEnd(piece, end)) return std::nullopt;
    return AddressAndPort{std::u32string(piece.substr(start, stop - start)), std::nullopt};
}

// ^(.*?):([0-9]*?)$: only the last ":" can be followed by digits alone.
std::optional<AddressAndPort> anythingWithPort(std::u32string_view piece) {
    std::size_t end = piece.size();
    if (end >= 2 && piece.substr(end - 2) == U"\r\n") {
        end -= 2;
    } else if (end >= 1 && isLineTerminator(piece[end - 1])) {
        --end;
    }
    const std::u32string_view body = piece.substr(0, end);
    const std::size_t colon = body.rfind(U':');
    if (colon == std::u32string_view::npos) return std::nullopt;
    const std::u32string_view port = body.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), isDigit)) return std::nullopt;
    const std::u32string_view address = body.substr(0, colon);
    if (std::any_of(address.begin(), address.end(), isLineTerminator)) return std::nullopt;
    return AddressAndPort{std::u32string(address), std::u32string(port)};
}

} // namespace

const std::vector<std::string>& OpenVPNConfiguration::remoteProtocols() {
    static const std::vector<std::string> names{"udp", "udp4", "udp6", "tcp-client", "tcp4-client", "tcp6-client"};
    return names;
}

const std::vector<std::string>& OpenVPNConfiguration::serverListProtocols() {
    static const std::vector<std::string> names{"tcp", "tcp-client", "tcp4", "tcp4-client", "tcp6", "tcp6-client", "udp", "udp4", "udp6"};
    return names;
}

std::optional<std::vector<OpenVPNConfiguration::RemoteServer>> OpenVPNConfiguration::servers() const {
    const auto remotes = getCommands("remote");
    if (!remotes || remotes->empty()) return std::nullopt;

    const auto proto = getCommand("proto");
    const std::string defaultProtocol = proto && !proto->empty() ? proto->front() : "udp";
    std::optional<std::int64_t> configuredPort = getFirstParameterAsInt("port");
    if (!configuredPort) configuredPort = getFirstParameterAsInt("rport");
    const std::int64_t fallbackPort = configuredPort && *configuredPort >= 1 ? *configuredPort : defaultPort;

    std::vector<RemoteServer> result;
    for (const auto& list : *remotes) {
        if (list.empty()) continue;
        RemoteServer server;
        server.address = list[0];
        const auto port = list.size() >= 2 && !list[1].empty() ? readInteger(list[1]) : std::nullopt;
        server.port = port && *port >= 1 ? *port : fallbackPort;
        server.proto = readingProtocol(list.size() >= 3 ? list[2] : defaultProtocol);
        if (!contains(remoteProtocols(), server.proto)) server.proto = "udp";
        result.push_back(std::move(server));
    }
    if (result.empty()) return std::nullopt;
    return result;
}

std::optional<OpenVPNConfiguration::RemoteServer> OpenVPNConfiguration::server() const {
    const auto list = servers();
    if (!list) return std::nullopt;
    return list->front();
}

std::optional<OpenVPNConfiguration::ServersText> OpenVPNConfiguration::serversAsString() const {
    const auto list = servers();
    if (!list) return std::nullopt;
    ServersText result{list->front().address, list->front().port, list->front().proto};
    for (std::size_t i = 1; i < list->size(); ++i) {
        const RemoteServer& server = (*list)[i];
        const bool bracketed = std::count(server.address.begin(), server.address.end(), ':') > 1;
        result.string += ", ";
        result.string += bracketed ? "[" + server.address + "]" : server.address;
        result.string += ":" + std::to_string(server.port) + ":" + writingProtocol(server.proto);
    }
    return result;
}

void OpenVPNConfiguration::setServers(const std::vector<RemoteServer>& servers) {
    removeCommand("remote");
    for (const auto& server : servers) addCommand("remote", ParameterList{server.address, std::to_string(server.port), server.proto});
}

void OpenVPNConfiguration::setServers(const std::string& string, const std::string& defaultProtocol, std::int64_t defaultPortNumber) {
    std::u32string scalars = text::decode(string);
    std::replace(scalars.begin(), scalars.end(), U',', U' ');
    std::vector<std::u32string> pieces;
    std::u32string current;
    for (const char32_t c : scalars) {
        if (UnicodeCharacterSet::whitespaces().contains(c)) {
            if (!current.empty()) pieces.push_back(std::move(current));
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));

    const std::string fallbackProtocol = contains(serverListProtocols(), defaultProtocol) ? defaultProtocol : "udp";
    const std::int64_t fallbackPort = defaultPortNumber < 1 ? defaultPort : defaultPortNumber;

    std::vector<RemoteServer> result;
    for (const auto& raw : pieces) {
        std::u32string piece = text::decode(text::lowercased(text::encode(text::trimmed(raw, UnicodeCharacterSet::whitespaces()))));
        std::string proto = fallbackProtocol;
        const std::size_t colon = piece.rfind(U':');
        if (colon != std::u32string::npos) {
            const std::string suffix = text::encode(std::u32string_view(piece).substr(colon + 1));
            if (contains(serverListProtocols(), suffix)) {
                proto = readingProtocol(suffix);
                piece.erase(colon);
            }
        }
        auto match = bracketedWithPort(piece);
        if (!match) match = ipv6WithoutPort(piece);
        if (!match) match = anythingWithPort(piece);
        if (!match) match = AddressAndPort{piece, std::nullopt};

        std::int64_t port = fallbackPort;
        if (match->port && !match->port->empty()) {
            if (const auto value = readInteger(text::encode(*match->port)); value && *value >= 1) port = *value;
        }
        result.push_back(RemoteServer{text::encode(match->address), port, proto});
    }
    setServers(result);
}

} // namespace corvantis
