/*
 * Settles whether an outbound socket flow may leave, first by the signing identifier of the
 * program that opened it, then by whether its local address sits on a VPN interface. handleNewFlow
 * gives the first verdict; if the local endpoint is not yet concrete it asks for data, and
 * handleOutboundDataFromFlow then applies the same endpoint test. The lists compared against and
 * the log relay belong to the extension state, reached through state().
 */
#include "network-extension/Extension/FilterDataProvider.hpp"

#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "platform/security/SecCode.hpp"
#include "platform/security/SystemLog.hpp"

#include <algorithm>

namespace tamberlyn::extension {

using namespace platform;

// The wildcard addresses with port 0 are what isConcrete compares against: a local endpoint equal
// to either one is treated as not yet bound.
FilterDataProvider::FilterDataProvider()
    : defaultIPv4Endpoint_(NWHostEndpoint::endpointWithHostname("0.0.0.0", "0")),
      defaultIPv6Endpoint_(NWHostEndpoint::endpointWithHostname("::", "0"))
{
}

NEFilterSettings FilterDataProvider::filterSettings()
{
    // Null networks with prefix 0 put no limit on addresses, so outbound flows of any protocol are
    // handed to the filter. Traffic the rule does not match, such as inbound, falls to the default
    // action and passes.
    NENetworkRule network;
    network.remoteNetwork = nullptr;
    network.remotePrefix = 0;
    network.localNetwork = nullptr;
    network.localPrefix = 0;
    network.protocol = NENetworkRuleProtocol::any;
    network.direction = NETrafficDirection::outbound;
    NEFilterSettings settings;
    settings.rules.push_back(NEFilterRule{network, NEFilterAction::filterData});
    settings.defaultAction = NEFilterAction::allow;
    return settings;
}

void FilterDataProvider::startFilter(std::function<void(std::optional<NEFilterError>)> completionHandler)
{
    applySettings(filterSettings(), [&](std::optional<NEFilterError> error) {
        if (error) systemLog("Failed to apply filter settings: " + error->localizedDescription);
        if (completionHandler) completionHandler(error);
    });
}

void FilterDataProvider::stopFilter(NEProviderStopReason, std::function<void()> completionHandler)
{
    if (completionHandler) completionHandler();
}

std::shared_ptr<TamberlynNetworkExtension> FilterDataProvider::state() { return TamberlynNetworkExtension::shared(); }

std::optional<std::string> FilterDataProvider::interfaceName(const corvantis::IPAddress& address)
{
    return corvantis::NetworkInterface::interfaceName(address);
}

bool FilterDataProvider::isConcrete(const std::shared_ptr<NWEndpoint>& endpoint) const
{
    // The cast gives null both for a null endpoint and for one that is not a host endpoint, so
    // either case returns false.
    auto host = std::dynamic_pointer_cast<NWHostEndpoint>(endpoint);
    return host && !(*host == *defaultIPv4Endpoint_) && !(*host == *defaultIPv6Endpoint_);
}

// Goes from the audit token to the running code, from there to its static code, and reads the
// identifier from the signing information. A failure at any step gives nullopt, which makes
// handleNewFlow skip the identifier list and decide by endpoint.
std::optional<std::string> FilterDataProvider::signingIdentifier(const NEFilterSocketFlow& flow)
{
    if (!flow.sourceAppAuditToken) return std::nullopt;
    SecCodeRef code;
    if (SecCodeCopyGuestWithAttributes(nullptr, {{kSecGuestAttributeAudit, PropertyList(*flow.sourceAppAuditToken)}},
                                       kSecCSDefaultFlags, &code) != errSecSuccess ||
        !code)
        return std::nullopt;
    SecStaticCodeRef staticCode;
    if (SecCodeCopyStaticCode(code, kSecCSDefaultFlags, &staticCode) != errSecSuccess || !staticCode)
        return std::nullopt;
    PropertyList information;
    if (SecCodeCopySigningInformation(staticCode, 0, &information) != errSecSuccess || !information.isDictionary())
        return std::nullopt;
    const auto* identifier = information.find(kSecCodeInfoIdentifier);
    if (!identifier || !identifier->isString()) return std::nullopt;
    return *identifier->asString();
}

bool FilterDataProvider::isOnVPNInterface(const NWHostEndpoint& endpoint)
{
    // A host name that is not an IP address, or an address that no interface holds, counts as not
    // on a VPN, so decideByEndpoint blocks it.
    auto address = corvantis::IPAddress::fromString(endpoint.hostname());
    if (!address) return false;
    auto name = interfaceName(*address);
    if (!name) return false;
    auto extension = state();
    extension->relayLog("Flow with network interface: " + *name);
    // The accessor returns a copy, so it is taken once: begin and end from two separate calls
    // would belong to different vectors. Names must match exactly; with only "utun3" listed, an
    // address on en0 gives false.
    const auto interfaces = extension->vpnInterfaces();
    return std::find(interfaces.begin(), interfaces.end(), *name) != interfaces.end();
}

bool FilterDataProvider::decideByEndpoint(const std::shared_ptr<NWHostEndpoint>& endpoint)
{
    if (isOnVPNInterface(*endpoint)) {
        state()->relayLog("ALLOW: Flow with VPN network interface");
        return true;
    }
    state()->relayLog(blockedLine);
    return false;
}

NEFilterNewFlowVerdict FilterDataProvider::handleNewFlow(const std::shared_ptr<NEFilterFlow>& flow)
{
    auto socketFlow = std::dynamic_pointer_cast<NEFilterSocketFlow>(flow);
    if (!socketFlow) return NEFilterNewFlowVerdict::allowVerdict();
    if (socketFlow->direction == NETrafficDirection::inbound) return NEFilterNewFlowVerdict::allowVerdict();
    // A listed identifier wins before the endpoint is looked at. An unknown or unlisted one is not
    // a refusal yet; it falls through to the endpoint test.
    if (auto identifier = signingIdentifier(*socketFlow)) {
        auto extension = state();
        extension->relayLog("New flow with bundle id " + *identifier);
        const auto& allowed = extension->allowedAppBundleIDs();
        if (std::find(allowed.begin(), allowed.end(), *identifier) != allowed.end()) {
            extension->relayLog("ALLOW: Bundle id " + *identifier);
            return NEFilterNewFlowVerdict::allowVerdict();
        }
    }
    if (isConcrete(socketFlow->localEndpoint)) {
        // The static cast relies on isConcrete having just proved the type.
        return decideByEndpoint(std::static_pointer_cast<NWHostEndpoint>(socketFlow->localEndpoint))
                   ? NEFilterNewFlowVerdict::allowVerdict()
                   : NEFilterNewFlowVerdict::dropVerdict();
    }
    // No inbound filtering, and a peek of one outbound byte: the flow is held until it first
    // sends, when handleOutboundDataFromFlow is called and the local endpoint may have become
    // concrete.
    return NEFilterNewFlowVerdict::filterDataVerdict(false, 0, true, 1);
}

NEFilterDataVerdict FilterDataProvider::handleOutboundDataFromFlow(const std::shared_ptr<NEFilterFlow>& flow,
                                                                   std::size_t, const Data&)
{
    auto socketFlow = std::dynamic_pointer_cast<NEFilterSocketFlow>(flow);
    if (!socketFlow) return NEFilterDataVerdict::allowVerdict();
    if (isConcrete(socketFlow->localEndpoint)) {
        return decideByEndpoint(std::static_pointer_cast<NWHostEndpoint>(socketFlow->localEndpoint))
                   ? NEFilterDataVerdict::allowVerdict()
                   : NEFilterDataVerdict::dropVerdict();
    }
    // There is no further postponement here: a flow that sends data while its local endpoint is
    // still a wildcard is dropped.
    state()->relayLog("BLOCK: Flow with no local endpoint");
    return NEFilterDataVerdict::dropVerdict();
}

} // namespace tamberlyn::extension
