#include "CorvantisCore/Configuration/VPNConfiguration.hpp"
#include "CorvantisCore/Configuration/internal/IntegerText.hpp"

namespace corvantis {

using configuration_detail::readInteger;
using platform::PropertyList;

platform::PropertyList::Dictionary VPNConfiguration::proxyServers() const {
    PropertyList::Dictionary result;
    for (const char* key : {"proxy-automatic", "proxy-http", "proxy-https", "proxy-socks"}) {
        const auto list = getMetaCommand(key);
        if (!list || list->empty()) continue;
        PropertyList::Array values(list->begin(), list->end());
        if (std::string_view(key) != "proxy-automatic" && list->size() >= 2 && !(*list)[1].empty()) {
            if (const auto port = readInteger((*list)[1])) values[1] = *port;
        }
        result.emplace(key, std::move(values));
    }
    return result;
}

} // namespace corvantis
