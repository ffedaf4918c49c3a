#pragma once

// The script the helper's DHCP client runs at each of its events ("deconfig", "bound",
// "renew", "leasefail", "nak"; busybox udhcpc's names), with the lease in the environment:
// it publishes the reply in the dynamic store, puts the leased address on the interface and then
// publishes the IPv4 state of the interface's service, and takes both away again at "deconfig".
// No default route: the tunnel's routes are the VPN's.
// The same program is the script of the helper's DHCPv6 client (dhcpcd), which names the event
// in "reason" instead: it puts the leased IPv6 addresses on the interface and publishes the
// DHCPv6 reply and the IPv6 state, the reply first.

#include "com_corvantis_TamberlynHelper/Helper/HelperDynamicStore.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tamberlyn::helper {

struct DHCPHookActions {
    HelperDynamicStoreFactory dynamicStore;
    // Each answers 0 or an errno value.
    std::function<int(const std::string& interface, const std::vector<std::uint8_t>& address, unsigned prefixLength)>
        addAddress;
    std::function<int(const std::string& interface, const std::vector<std::uint8_t>& address, unsigned prefixLength)>
        deleteAddress;
    // Asks the routers on the interface for an advertisement and waits a little for the
    // on-link prefix that holds the address; false when none came. A DHCPv6 address carries no
    // prefix: without the router's, the network behind it is not reachable.
    std::function<bool(const std::string& interface, const std::vector<std::uint8_t>& address)> awaitOnLinkPrefix;
    // Writes the interface's IPv6 address generation mode ("addr_gen_mode"); 0 or an errno value.
    std::function<int(const std::string& interface, const std::string& mode)> setAddressGenerationMode;
    std::function<void(const std::string& line)> log;
};

// The rtnetlink calls and the system's dynamic store.
DHCPHookActions systemDHCPHookActions();

// The script's exit status: 0 when the event was handled, 1 when a lease could not be read or
// not be put in place.
int runDHCPHook(const std::string& event, const std::map<std::string, std::string>& environment,
                const DHCPHookActions& actions);

// The DHCPv6 client's events ("BOUND6", "RENEW6", "REBIND6", "REBOOT6", "INFORM6" publish;
// "EXPIRE6", "RELEASE6", "STOP6" take away; others are ignored); 0 or 1 as above. dhcpcd turns
// the kernel's link-local address off when it starts, and configures none itself when it
// leaves the interface to us: at "PREINIT", "CARRIER" and "STOPPED" the mode the interface had
// before ("TAMBERLYN_ADDR_GEN_MODE", a digit) is put back, so that the kernel's link-local
// address, which DHCPv6 needs, is there.
int runDHCPv6Hook(const std::string& reason, const std::map<std::string, std::string>& environment,
                  const DHCPHookActions& actions);

} // namespace tamberlyn::helper
