#pragma once

// The helper's DHCP clients, one per TAP interface whose service asks for DHCP: busybox's
// udhcpc in the foreground with the helper's script (tamberlyn-dhcp-hook, DHCPHook.hpp). A
// client ends when it is stopped, when its interface goes away, and with the helper; at its
// end it releases the lease, and what its script published is taken out of the store.
// For DHCPv6, dhcpcd in the foreground with the same script, the interface left to the script
// (--noconfigure) and the router advertisements to the kernel; its files (pid, control
// sockets, DUID, lease) are bound into a private mount namespace from the interface's folder
// in the helper's run directory, so that no system file changes and clients of interfaces of
// the same name in other network namespaces do not meet.
// Also the kernel's router-advertisement handling of an interface, for automatic IPv6.
//
//   DHCPClients clients(DHCPClients::systemSettings());
//   clients.start("tap0");              clients.startIPv6("tap0");
//   clients.stop("tap0");               clients.stopIPv6("tap0");

#include "com_corvantis_TamberlynHelper/Helper/HelperDynamicStore.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tamberlyn::helper {

struct DHCPClientSettings {
    // The busybox program; empty when none is installed.
    std::filesystem::path busybox;
    // dhcpcd and unshare; empty when not installed.
    std::filesystem::path dhcpcd;
    std::filesystem::path unshare;
    // Where each DHCPv6 client's files go, a folder per interface.
    std::filesystem::path runDirectory;
    // The kernel's IPv6 settings of the interfaces.
    std::filesystem::path ipv6Configuration = "/proc/sys/net/ipv6/conf";
    std::filesystem::path hook;
    HelperDynamicStoreFactory dynamicStore;
    std::function<void(const std::string&)> log;
    std::chrono::milliseconds interfaceCheck{250};
};

class DHCPClients {
public:
    // busybox from the system, the hook beside the helper's other tools.
    static DHCPClientSettings systemSettings();
    // The client's command line after the program.
    static std::vector<std::string> clientArguments(const std::string& interface, const std::filesystem::path& hook);
    // The DHCPv6 client's command line after unshare, its configuration file in `folder`;
    // dhcpcd runs its script with a clean environment, so what the script needs ("NAME=value":
    // the run directory that holds the dynamic store, the interface's address generation
    // mode) is handed on explicitly.
    static std::vector<std::string> ipv6ClientArguments(const std::string& interface, const std::filesystem::path& hook,
                                                        const std::filesystem::path& dhcpcd,
                                                        const std::filesystem::path& folder,
                                                        const std::vector<std::string>& scriptEnvironment);

    explicit DHCPClients(DHCPClientSettings settings);
    ~DHCPClients();
    DHCPClients(const DHCPClients&) = delete;
    DHCPClients& operator=(const DHCPClients&) = delete;

    // Starts a client on the interface, ending the one that ran there; false when none could
    // be started.
    bool start(const std::string& interface);
    // Ends the interface's client and waits for it (a few seconds at most).
    void stop(const std::string& interface);
    bool isRunning(const std::string& interface) const;
    // The same for the DHCPv6 client.
    bool startIPv6(const std::string& interface);
    void stopIPv6(const std::string& interface);
    bool isRunningIPv6(const std::string& interface) const;

    struct Client;

private:
    bool launch(const std::string& key, const std::string& interface, const std::filesystem::path& program,
                const std::vector<std::string>& arguments, std::vector<std::string> published);
    void stopKey(const std::string& key);
    bool isRunningKey(const std::string& key) const;
    void finish(const std::shared_ptr<Client>& client);

    DHCPClientSettings settings_;
    mutable std::mutex mutex_;
    // By interface name, "/6" after it for DHCPv6.
    std::map<std::string, std::shared_ptr<Client>> clients_;
};

// Turns the kernel's router-advertisement handling (and address autoconfiguration) of the
// interface on or off, in the helper's network namespace; false when it could not be set.
bool setRouterAdvertisements(const std::string& interface, bool on,
                             const std::filesystem::path& configuration = "/proc/sys/net/ipv6/conf");

} // namespace tamberlyn::helper
