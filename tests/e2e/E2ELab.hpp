// The end-to-end lab (tools/e2e-lab/tamberlyn-lab.sh) for tests: a Debian openvpn server in a
// namespace of its own and a client namespace joined to it by a veth pair.
//
//   e2e::Lab lab("udp", "relay");         // namespaces tmb-<pid>-relay-srv / -cli
//   e2e::Lab tap("udp", "bridge", {.device = "tap"}); // the layer-2 variant with DHCP behind the server
//   e2e::Lab lab("udp", "", {.name = "tmb-run-42"});  // tmb-run-42-srv / -cli
//   ASSERT_TRUE(lab.ready()) << lab.log();
//   lab.value("SERVER_TUNNEL_ADDRESS");  // any key of lab.env
//   e2e::Lab obfs("tcp", "obfs", {.obfuscation = "obfs4"}); // OBFS_ARGS: the bridge's "cert=…,iat-mode=0"
//   e2e::Lab web("udp", "web", {.webDomain = "x.test"}); // WEB_ADDRESS, WEB_CA: http and https for x.test
//   e2e::Lab dns("udp", "dns", {.originalDNS = true});   // the client's own resolver (a private /etc only)
//   e2e::Lab ra("udp", "ra", {.device = "tap", .routerAdvertisements = true}); // radvd: RA_DNS, RA_DOMAIN
//   e2e::Lab auth("udp", "auth", {.mode = "client-auth"}); // the server asks lab-client-auth.py
//   auth.setAuthPlan(R"([{"action": "deny", "reason": "no"}])");
//   auth.authLog();                       // what each client's authentication carried
//
// The destructor takes the lab down (server by pid, both namespaces, the folder), also when the
// test failed half way.
#pragma once

#include "tests/support/NetnsHarness.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace e2e {

inline std::filesystem::path labScript()
{
    return std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "tools/e2e-lab/tamberlyn-lab.sh";
}

// What a lab may take from the test instead of making it itself (see the lab script).
struct LabOptions {
    std::filesystem::path pki;          // ca.crt, server.crt, server.key
    std::filesystem::path serverExtra;  // lines appended to server.conf
    std::string device = "tun";         // "tap" for the bridged variant
    std::string mode;                   // "client-auth": the server asks lab-client-auth.py
    std::string name;                   // namespaces <name>-srv and -cli; "tmb-<pid>-<tag>" when empty
    std::string obfuscation;            // "obfs2", "obfs3", "obfs4" (obfs4proxy) or "scramblesuit" (our fixture): a bridge before a tcp server
    std::string webDomain;              // web servers for this domain in the server namespace (WEB_* keys)
    // /etc/netns/<client>/resolv.conf naming a dnsmasq of its own (ORIGINAL_* keys, RESOLVER_FILE);
    // only under helperroot::PrivateEtc, whose /etc it writes.
    bool originalDNS = false;
    bool routerAdvertisements = false;  // tap: radvd with RA_DNS and RA_DOMAIN on tap-lab
};

class Lab {
public:
    Lab(const std::string& proto, const std::string& tag, const LabOptions& options = {})
    {
        char pattern[] = "/tmp/tmb-lab-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        parent_ = pattern;
        folder_ = parent_ / "lab";
        const std::string name = options.name.empty() ? "tmb-" + std::to_string(::getpid()) + "-" + tag : options.name;
        std::vector<std::string> command;
        if (!options.pki.empty() || !options.serverExtra.empty() || !options.obfuscation.empty() ||
            !options.webDomain.empty() || options.originalDNS || options.routerAdvertisements) {
            command = {"env"};
            if (options.originalDNS) command.push_back("LAB_ORIGINAL_DNS=1");
            if (options.routerAdvertisements) command.push_back("LAB_RADVD=1");
            if (!options.webDomain.empty()) command.push_back("LAB_WEB_DOMAIN=" + options.webDomain);
            if (!options.obfuscation.empty()) command.push_back("LAB_OBFS=" + options.obfuscation);
            if (!options.pki.empty()) command.push_back("LAB_PKI=" + options.pki.string());
            if (!options.serverExtra.empty()) command.push_back("LAB_SERVER_EXTRA=" + options.serverExtra.string());
        }
        for (const auto& argument : {labScript().string(), std::string("up"), folder_.string(), proto, name, options.device})
            command.push_back(argument);
        if (!options.mode.empty()) command.push_back(options.mode);
        ready_ = netns::run(command, std::chrono::seconds(30), &output_) == 0;
        std::ifstream env(folder_ / "lab.env");
        for (std::string line; std::getline(env, line);) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
        }
        ready_ = ready_ && values_.count("SERVER_PID") > 0;
    }
    ~Lab()
    {
        // Whatever a test left running in the client namespace goes before the namespace.
        if (!clientNetns().empty()) netns::endProcessesIn("/run/netns/" + clientNetns());
        if (std::filesystem::exists(folder_ / "lab.env")) netns::run({labScript().string(), "down", folder_.string()});
        std::error_code ignored;
        std::filesystem::remove_all(parent_, ignored);
    }
    Lab(const Lab&) = delete;
    Lab& operator=(const Lab&) = delete;

    bool ready() const { return ready_; }
    const std::filesystem::path& folder() const { return folder_; }
    std::string value(const std::string& key) const
    {
        auto found = values_.find(key);
        return found == values_.end() ? std::string() : found->second;
    }
    std::string serverNetns() const { return value("SERVER_NETNS"); }
    std::string clientNetns() const { return value("CLIENT_NETNS"); }
    std::string log() const
    {
        return output_ + "\nserver log:\n" + netns::readFile(folder_ / "server.log") + "\nauthentication driver:\n" +
               netns::readFile(folder_ / "auth-driver.log");
    }

    // The client-auth lab's plan and log (tools/e2e-lab/lab-client-auth.py).
    void setAuthPlan(const std::string& json) const
    {
        std::ofstream(folder_ / "auth-plan.json.new") << json;
        std::filesystem::rename(folder_ / "auth-plan.json.new", folder_ / "auth-plan.json");
    }
    std::vector<std::string> authLog() const
    {
        std::vector<std::string> entries;
        std::ifstream in(folder_ / "auth.log");
        for (std::string line; std::getline(in, line);) entries.push_back(line);
        return entries;
    }

    // Runs a command inside the client namespace; its exit status.
    int runInClient(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(10),
                    std::string* output = nullptr) const
    {
        argv.insert(argv.begin(), {"ip", "netns", "exec", clientNetns()});
        return netns::run(argv, limit, output);
    }

private:
    std::filesystem::path parent_, folder_;
    std::map<std::string, std::string> values_;
    std::string output_;
    bool ready_ = false;
};

} // namespace e2e
