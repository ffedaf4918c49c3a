// The helper's interface registration and network chores: the handlers hand their work to
// InterfaceRegistration and NetworkChores, made once per service.

#include "com_corvantis_TamberlynHelper/Helper/DHCPClients.hpp"
#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"
#include "com_corvantis_TamberlynHelper/Helper/NetworkChores.hpp"
#include "com_corvantis_TamberlynHelper/Helper/TamberlynHelper.hpp"
#include "platform/dispatch/DispatchQueue.hpp"

namespace tamberlyn::helper {

namespace {

// Builds the resolver applier, the interface registration and the network chores from the
// service's environment, and forwards the handlers to them. Nothing is built until first use:
// interfaceRegistration() runs makeNetworkParts once under networkOnce_, and networkChores() and
// restoreSystemResolver() go through it before they touch their members. Registering and
// unregistering an interface are both run on interfaceQueue_, while the chores run on the calling
// thread.
void makeNetworkParts(const HelperServiceEnvironment& environment, std::shared_ptr<ResolverApplier>& applier,
                      std::shared_ptr<InterfaceRegistration>& registration, std::shared_ptr<NetworkChores>& chores)
{
    auto log = environment.log;
    applier = environment.resolverApplier;
    // Only an environment without an applier gets one with the system's settings; one that was
    // passed in is used as it is, with its own log.
    if (!applier) {
        auto settings = ResolverApplier::systemSettings();
        settings.log = log;
        applier = std::make_shared<ResolverApplier>(settings);
    }
    InterfaceRegistrationEnvironment interfaces;
    interfaces.dynamicStore = environment.dynamicStore;
    interfaces.dnsProxyTask = environment.dnsProxyTask;
    interfaces.dnsEngineExecutable = environment.helperExecutable;
    // The registration shares this applier with the helper, so restoreSystemResolver() works on
    // the same object that registrations use.
    interfaces.resolverApplier = applier;
    interfaces.log = log;
    registration = std::make_shared<InterfaceRegistration>(interfaces);
    NetworkChoresEnvironment network;
    network.dynamicStore = environment.dynamicStore;
    network.log = log;
    auto dhcpSettings = DHCPClients::systemSettings();
    // An empty factory must not overwrite the one that systemSettings() may have supplied. The
    // registration and the chores above take the environment's factory even when it is empty.
    if (environment.dynamicStore) dhcpSettings.dynamicStore = environment.dynamicStore;
    dhcpSettings.log = log;
    auto clients = std::make_shared<DHCPClients>(dhcpSettings);
    // Each of these callables holds a share of clients, which keeps the object alive after this
    // function returns. All four use the same instance, so a stop reaches the object that handled
    // the start.
    network.startDHCPClient = [clients](const std::string& interface) { return clients->start(interface); };
    network.stopDHCPClient = [clients](const std::string& interface) { clients->stop(interface); };
    network.startDHCPv6Client = [clients](const std::string& interface) { return clients->startIPv6(interface); };
    network.stopDHCPv6Client = [clients](const std::string& interface) { clients->stopIPv6(interface); };
    // The call inside goes to the free function of that name, not to the member being assigned,
    // and needs no shared state.
    network.setRouterAdvertisements = [](const std::string& interface, bool on) {
        return setRouterAdvertisements(interface, on);
    };
    chores = std::make_shared<NetworkChores>(network);
}

} // namespace

// Callers that arrive together wait until one of them has built the parts. If building throws, the
// flag stays unset and the next call tries again. The reference is valid as long as the helper
// lives.
InterfaceRegistration& TamberlynHelper::interfaceRegistration()
{
    std::call_once(networkOnce_, [this] {
        makeNetworkParts(environment_, resolverApplier_, interfaceRegistration_, networkChores_);
    });
    return *interfaceRegistration_;
}

NetworkChores& TamberlynHelper::networkChores()
{
    // Called for its side effect: networkChores_ is null until the parts have been built.
    interfaceRegistration();
    return *networkChores_;
}

void TamberlynHelper::restoreSystemResolver()
{
    interfaceRegistration();
    // The order matters: restore() is tried only when a saved state exists, and the line is logged
    // only when it reports success. Without a saved state nothing happens.
    if (resolverApplier_->hasSavedState() && resolverApplier_->restore()) log("Leftover resolver configuration restored");
}

// Expects to be on interfaceQueue_, where processCommand puts it. The result goes into the
// caller's reply, not into a return value.
void TamberlynHelper::handleRegisterInterface(IPCDictionary& reply, const std::string& interface, bool fullDNS,
                                              const std::string& domain, const std::vector<std::string>& searchDomains,
                                              const std::vector<std::string>& dnsServers,
                                              const std::vector<std::string>& winsServers,
                                              const std::string& ipv4Gateway, const IPCDictionary& proxies,
                                              const std::string& vpnServer,
                                              const std::shared_ptr<TamberlynIPCConnection>& sender,
                                              const std::string& dnsLogLevel)
{
    InterfaceRegistrationRequest request;
    request.interface = interface;
    request.dnsServers = dnsServers;
    request.winsServers = winsServers;
    request.domain = domain;
    request.searchDomains = searchDomains;
    request.fullDNS = fullDNS;
    request.proxies = proxies;
    request.ipv4Gateway = ipv4Gateway;
    request.vpnServer = vpnServer;
    request.dnsLogLevel = dnsLogLevel;
    request.sender = sender;
    interfaceRegistration().registerInterface(request, reply);
}

std::optional<IPCDictionary> TamberlynHelper::handleUnregisterInterface(const std::string& interface)
{
    // sync makes the removal finish before the chores hear of it in the next line, which already
    // runs off the queue.
    interfaceQueue_->sync([&] { interfaceRegistration().removeInterfaceRegistration(interface); });
    networkChores().interfaceUnregistered(interface);
    return std::nullopt;
}

// This and the other chore handlers put no queue in between, so two callers on different threads
// can be inside the chores at once.
std::optional<IPCDictionary> TamberlynHelper::handleAddBlockIPv6Routes() { return networkChores().addBlockIPv6Routes(); }

std::optional<IPCDictionary> TamberlynHelper::handleRemoveBlockIPv6Routes()
{
    return networkChores().removeBlockIPv6Routes();
}

std::optional<IPCDictionary> TamberlynHelper::handleResetNetwork() { return networkChores().resetNetwork(); }

std::optional<IPCDictionary> TamberlynHelper::handleEnableDHCPAndAutoIPv6(bool enableDHCP, bool enableAutoIPv6,
                                                                          const std::string& interface)
{
    return networkChores().enableDHCPAndAutoIPv6(enableDHCP, enableAutoIPv6, interface);
}

// When called by processCommand, ipSettings refers into that call's extracted values and ends with
// it.
std::optional<IPCDictionary> TamberlynHelper::handleDisableDHCPAndAutoIPv6(bool disableDHCP, bool disableAutoIPv6,
                                                                           const IPCDictionary& ipSettings,
                                                                           const std::string& interface)
{
    return networkChores().disableDHCPAndAutoIPv6(disableDHCP, disableAutoIPv6, ipSettings, interface);
}

} // namespace tamberlyn::helper
