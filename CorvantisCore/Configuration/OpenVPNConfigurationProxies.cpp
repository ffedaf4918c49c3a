#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "CorvantisCore/Configuration/internal/IntegerText.hpp"

namespace corvantis {

using configuration_detail::readInteger;
using platform::PropertyList;

platform::PropertyList::Dictionary OpenVPNConfiguration::proxyServers() const {
    PropertyList::Dictionary result = VPNConfiguration::proxyServers();
    struct Kind {
        std::string_view keyword;
        const char* key;
        std::int64_t defaultPort;
    };
    static constexpr Kind kinds[] = {
        {"WPAD", "proxy-automatic", 0},      {"PROXY_AUTO_CONFIG_URL", "proxy-automatic", 0}, {"HTTPPROXY", "proxy-http", 8080},
        {"PROXY_HTTP", "proxy-http", 8080},  {"HTTPSPROXY", "proxy-https", 8080},            {"PROXY_HTTPS", "proxy-https", 8080},
        {"SOCKSPROXY", "proxy-socks", 1080},
    };
    const auto lists = getCommands("dhcp-option");
    if (!lists) return result;
    for (const auto& list : *lists) {
        if (list.size() < 2) continue;
        const Kind* kind = nullptr;
        for (const auto& candidate : kinds) {
            if (candidate.keyword == list[0]) kind = &candidate;
        }
        if (kind == nullptr || result.find(kind->key) != result.end()) continue;
        if (kind->defaultPort == 0) {
            result.emplace(kind->key, PropertyList::Array{list[1]});
            continue;
        }
        // "host:port" or "host port"; adjacent separators leave empty pieces.
        std::vector<std::string> pieces(1);
        const std::u32string scalars = unicode_text::decode(list[1]);
        for (const char32_t c : scalars) {
            if (c == U':' || whitespaceSet.contains(c)) {
                pieces.emplace_back();
            } else {
                unicode_text::append(pieces.back(), c);
            }
        }
        std::int64_t port = kind->defaultPort;
        if (pieces.size() >= 2 && !pieces[1].empty()) {
            if (const auto value = readInteger(pieces[1]); value && *value >= 1) port = *value;
        }
        result.emplace(kind->key, PropertyList::Array{pieces[0], port});
    }
    return result;
}

} // namespace corvantis
