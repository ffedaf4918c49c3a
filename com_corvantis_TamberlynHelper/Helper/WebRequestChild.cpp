// The helper's "webRequest" launch mode: one GET through a connection's tunnel on the
// user-space stack, as the daemon user, printed as one JSON line.

#include "CorvantisCore/Core/Platform.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperRoles.hpp"
#include "com_corvantis_TamberlynHelper/Helper/WebRequest.hpp"
#include "helper-networking/Tunnel/KRVirtualHTTPSession.hpp"
#include "helper-networking/Tunnel/KRVirtualNetworkInterface.hpp"
#include "platform/foundation/PropertyListJSON.hpp"

#include <cstdio>

extern char** environ;

namespace tamberlyn::helper {

namespace {

std::map<std::string, std::string> processEnvironment()
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return environment;
}

std::optional<IPCDictionary> fetchThroughTunnel(const WebRequestInput& input, const std::string& domain)
{
    auto interface = kr::KRVirtualNetworkInterface::virtualNetworkInterfaceWithFileDescriptor(
        input.fileDescriptor, input.interfaceName, input.mss);
    if (!interface) return std::nullopt;
    interface->start();
    auto session = kr::KRVirtualHTTPSession::httpSessionWithURL(input.url);
    if (!session) return std::nullopt;
    const bool v4 = interface->ipv4Address().has_value(), v6 = interface->ipv6Address().has_value();
    if (v4 && !v6) session->setIpVersion(4);
    else if (v6 && !v4) session->setIpVersion(6);
    // Every redirect must stay in the domain too, or a server inside it could send the child
    // anywhere the tunnel reaches.
    const auto response = session->synchronousGETWithTimeout(
        session->timeout(), [domain](const std::string& host) { return hostInDomain(host, domain); });
    if (!response || !response->httpResponse || !response->data) return std::nullopt;
    platform::PropertyList::Dictionary headers;
    for (const auto& [name, value] : response->httpResponse->allHeaderFields()) headers.emplace(name, value);
    return IPCDictionary{{"url", response->httpResponse->url().string()},
                         {"statusCode", response->httpResponse->statusCode()},
                         {"headers", std::move(headers)},
                         {"data", response->data->readString().value_or("")}};
}

} // namespace

WebRequestChildSteps standardWebRequestChildSteps()
{
    WebRequestChildSteps steps;
    steps.dropPermissions = [] { return corvantis::Platform::dropElevatedPermissions("_tamberlyn", "_tamberlyn"); };
    steps.environment = processEnvironment;
    steps.fetch = fetchThroughTunnel;
    steps.print = [](const std::string& text) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    };
    return steps;
}

int runWebRequestChildSteps(const WebRequestChildSteps& steps)
{
    if (!steps.dropPermissions()) return 1;
    const auto input = readWebRequestInput(steps.environment(), steps.domain);
    if (!input) return 1;
    const auto response = steps.fetch(*input, steps.domain);
    if (!response) return 1;
    std::string text;
    try {
        const auto bytes = platform::jsonData(platform::PropertyList(*response));
        text.assign(bytes.begin(), bytes.end());
    } catch (...) {
        // Header text that is not UTF-8 has no JSON form.
        return 1;
    }
    steps.print(text + "\n");
    return 0;
}

int webRequestMain()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    return runWebRequestChildSteps(standardWebRequestChildSteps());
}

} // namespace tamberlyn::helper
