#include "com_corvantis_TamberlynHelper/Helper/DHCPClients.hpp"

#include "CorvantisCore/Core/InteractiveProcess.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DHCPLease.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DHCPv6Lease.hpp"
#include "com_corvantis_TamberlynHelper/Helper/HelperSystemStore.hpp"
#include "com_corvantis_TamberlynHelper/Helper/InterfaceRegistration.hpp"
#include "com_corvantis_TamberlynHelper/Helper/NetworkChores.hpp"
#include "platform/dispatch/Task.hpp"
#include "platform/foundation/Paths.hpp"

#include <net/if.h>

#include <fstream>
#include <thread>

namespace tamberlyn::helper {

namespace {

// A client that was killed, or whose interface went away, leaves its script's values behind.
void removePublished(const HelperDynamicStoreFactory& factory, const std::vector<std::string>& keys)
{
    if (auto store = factory ? factory(NetworkChores::storeName) : nullptr) store->setMultiple({}, keys, {});
}

std::filesystem::path installed(std::initializer_list<const char*> candidates)
{
    for (const char* candidate : candidates) {
        std::error_code error;
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
    return {};
}

// Binds the client's own folders over dhcpcd's fixed ones in the new mount namespace, then
// runs the client in the same process.
constexpr const char* privateFolders =
    "mkdir -p /run/dhcpcd /var/lib/dhcpcd && mount --bind \"$1/run\" /run/dhcpcd && "
    "mount --bind \"$1/db\" /var/lib/dhcpcd && shift && exec \"$@\"";

} // namespace

struct DHCPClients::Client {
    std::string interface;
    std::vector<std::string> published;
    std::shared_ptr<corvantis::InteractiveProcess> process;
    std::shared_ptr<platform::Task> watch;
};

DHCPClientSettings DHCPClients::systemSettings()
{
    DHCPClientSettings settings;
    settings.busybox = installed({"/usr/bin/busybox", "/bin/busybox"});
    settings.dhcpcd = installed({"/usr/sbin/dhcpcd", "/sbin/dhcpcd"});
    settings.unshare = installed({"/usr/bin/unshare", "/bin/unshare"});
    settings.runDirectory = platform::Paths::runDirectory() / "dhcpv6";
    settings.hook = platform::Paths::helperToolsDirectory() / "tamberlyn-dhcp-hook";
    settings.dynamicStore = systemDynamicStoreFactory();
    return settings;
}

std::vector<std::string> DHCPClients::clientArguments(const std::string& interface, const std::filesystem::path& hook)
{
    // Foreground, the lease released at the end, the NetBIOS name servers asked for besides the
    // usual options; discovers a second apart and a second's pause after three, because the
    // tunnel behind a new interface may carry nothing yet.
    return {"udhcpc", "-f", "-R", "-i", interface, "-s", hook.string(), "-O", "wins", "-t", "3", "-T", "1", "-A", "1"};
}

std::vector<std::string> DHCPClients::ipv6ClientArguments(const std::string& interface, const std::filesystem::path& hook,
                                                          const std::filesystem::path& dhcpcd,
                                                          const std::filesystem::path& folder,
                                                          const std::vector<std::string>& scriptEnvironment)
{
    // IPv6 only, in the foreground, without the system's configuration, hooks or device
    // modules; the script configures the interface.
    std::vector<std::string> arguments{"unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
                                       privateFolders, "sh", folder.string(), dhcpcd.string(), "-6", "-B",
                                       "--noconfigure", "--nodev", "-f", (folder / "dhcpcd.conf").string(), "-c",
                                       hook.string()};
    for (const auto& entry : scriptEnvironment) {
        arguments.push_back("-e");
        arguments.push_back(entry);
    }
    arguments.push_back(interface);
    return arguments;
}

DHCPClients::DHCPClients(DHCPClientSettings settings) : settings_(std::move(settings)) {}

DHCPClients::~DHCPClients()
{
    std::map<std::string, std::shared_ptr<Client>> clients;
    {
        std::lock_guard lock(mutex_);
        clients.swap(clients_);
    }
    for (const auto& [name, client] : clients) finish(client);
}

bool DHCPClients::start(const std::string& interface)
{
    const auto serviceId = interfaceServiceId(interface);
    if (!serviceId) return false;
    stop(interface);
    if (settings_.busybox.empty()) {
        if (settings_.log) settings_.log("No DHCP client for " + interface + ": busybox is not installed");
        return false;
    }
    return launch(interface, interface, settings_.busybox, clientArguments(interface, settings_.hook),
                  {DHCPLease::replyKey(*serviceId), DHCPLease::ipv4Key(*serviceId)});
}

bool DHCPClients::startIPv6(const std::string& interface)
{
    const auto serviceId = interfaceServiceId(interface);
    if (!serviceId) return false;
    stopIPv6(interface);
    if (settings_.dhcpcd.empty() || settings_.unshare.empty()) {
        if (settings_.log) settings_.log("No DHCPv6 client for " + interface + ": dhcpcd is not installed");
        return false;
    }
    // The name was checked: no path outside the run directory.
    const auto folder = settings_.runDirectory / interface;
    std::error_code error;
    std::filesystem::create_directories(folder / "run", error);
    if (!error) std::filesystem::create_directories(folder / "db", error);
    std::ofstream configuration(folder / "dhcpcd.conf", std::ios::trunc);
    // No router solicitation of its own (the kernel's), a normal address asked for at once,
    // the DNS servers and search list besides.
    configuration << "noipv6rs\nia_na 1\noption dhcp6_name_servers, dhcp6_domain_search\n";
    configuration.close();
    if (error || configuration.fail()) {
        if (settings_.log) settings_.log("Could not make the DHCPv6 client's folder " + folder.string());
        return false;
    }
    std::vector<std::string> scriptEnvironment{"TAMBERLYN_RUN_DIR=" + platform::Paths::runDirectory().string()};
    std::ifstream modeFile(settings_.ipv6Configuration / interface / "addr_gen_mode");
    std::string mode;
    if (std::getline(modeFile, mode) && mode.size() == 1) scriptEnvironment.push_back("TAMBERLYN_ADDR_GEN_MODE=" + mode);
    return launch(interface + "/6", interface, settings_.unshare,
                  ipv6ClientArguments(interface, settings_.hook, settings_.dhcpcd, folder, scriptEnvironment),
                  {DHCPv6Lease::replyKey(*serviceId), DHCPv6Lease::ipv6Key(*serviceId)});
}

bool DHCPClients::launch(const std::string& key, const std::string& interface, const std::filesystem::path& program,
                         const std::vector<std::string>& arguments, std::vector<std::string> published)
{
    auto client = std::make_shared<Client>();
    client->interface = interface;
    client->published = std::move(published);
    auto log = settings_.log;
    const std::string kind = key == interface ? "DHCP" : "DHCPv6";
    client->process = corvantis::InteractiveProcess::create(
        program, arguments, std::nullopt, std::nullopt,
        [log, interface, kind](corvantis::InteractiveProcess::Event event, std::optional<std::string> line) {
            if (log && line && (event == corvantis::InteractiveProcess::Event::standardOutput ||
                                event == corvantis::InteractiveProcess::Event::errorOutput))
                log(kind + " client on " + interface + ": " + *line);
        });
    if (!client->process) return false;
    client->process->launch();
    client->process->waitUntilStart();
    if (!client->process->isRunning()) {
        if (settings_.log) settings_.log("Could not start the " + kind + " client on " + interface);
        return false;
    }
    // The client outlives a vanished interface otherwise.
    auto process = client->process;
    const auto pause = settings_.interfaceCheck;
    auto store = settings_.dynamicStore;
    const auto keys = client->published;
    client->watch = platform::Task::detached([process, interface, pause, store, keys](const platform::CancellationToken& token) {
        while (!token.isCancelled() && process->isRunning()) {
            if (if_nametoindex(interface.c_str()) == 0) {
                process->terminate(2);
                process->waitUntilExit();
                removePublished(store, keys);
                return;
            }
            std::this_thread::sleep_for(pause);
        }
    });
    std::lock_guard lock(mutex_);
    clients_[key] = client;
    return true;
}

void DHCPClients::stop(const std::string& interface) { stopKey(interface); }

void DHCPClients::stopIPv6(const std::string& interface) { stopKey(interface + "/6"); }

void DHCPClients::stopKey(const std::string& key)
{
    std::shared_ptr<Client> client;
    {
        std::lock_guard lock(mutex_);
        auto found = clients_.find(key);
        if (found == clients_.end()) return;
        client = found->second;
        clients_.erase(found);
    }
    finish(client);
}

bool DHCPClients::isRunning(const std::string& interface) const { return isRunningKey(interface); }

bool DHCPClients::isRunningIPv6(const std::string& interface) const { return isRunningKey(interface + "/6"); }

bool DHCPClients::isRunningKey(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto found = clients_.find(key);
    return found != clients_.end() && found->second->process->isRunning();
}

void DHCPClients::finish(const std::shared_ptr<Client>& client)
{
    client->watch->cancel();
    // SIGTERM lets the client release its lease and run the script's deconfig; SIGKILL after 3 s.
    client->process->terminate(3);
    client->process->waitUntilExit();
    client->watch->wait();
    removePublished(settings_.dynamicStore, client->published);
}

bool setRouterAdvertisements(const std::string& interface, bool on, const std::filesystem::path& configuration)
{
    if (!interfaceServiceId(interface)) return false;
    auto write = [&](const char* name, const char* value) {
        std::ofstream file(configuration / interface / name);
        file << value << "\n";
        file.close();
        return !file.fail();
    };
    // 2: also when the namespace forwards, as a router's own tunnel may.
    if (!on) return write("accept_ra", "0");
    return write("disable_ipv6", "0") && write("autoconf", "1") && write("accept_ra", "2");
}

} // namespace tamberlyn::helper
