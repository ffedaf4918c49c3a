// The end-to-end lab (tools/e2e-lab/tamberlyn-lab.sh) for tests: a Debian openvpn server in a
// namespace of its own and a client namespace joined to it by a veth pair.
//
//   e2e::Lab lab("udp", "relay");         // namespaces tmb-<pid>-relay-srv / -cli
//   ASSERT_TRUE(lab.ready()) << lab.log();
//   lab.value("SERVER_TUNNEL_ADDRESS");  // any key of lab.env
//
// The destructor takes the lab down (server by pid, both namespaces, the folder), also when the
// test failed half way.
#pragma once

#include "tools/netns/NetnsHarness.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace e2e {

inline std::filesystem::path labScript()
{
    return std::filesystem::path(TAMBERLYN_SOURCE_DIR) / "tools/e2e-lab/tamberlyn-lab.sh";
}

class Lab {
public:
    Lab(const std::string& proto, const std::string& tag)
    {
        char pattern[] = "/tmp/tmb-lab-XXXXXX";
        if (mkdtemp(pattern) == nullptr) return;
        parent_ = pattern;
        folder_ = parent_ / "lab";
        const std::string name = "tmb-" + std::to_string(::getpid()) + "-" + tag;
        ready_ = netns::run({labScript().string(), "up", folder_.string(), proto, name}, std::chrono::seconds(30),
                            &output_) == 0;
        std::ifstream env(folder_ / "lab.env");
        for (std::string line; std::getline(env, line);) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) values_[line.substr(0, equals)] = line.substr(equals + 1);
        }
        ready_ = ready_ && values_.count("SERVER_PID") > 0;
    }
    ~Lab()
    {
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
    std::string log() const { return output_ + "\nserver log:\n" + netns::readFile(folder_ / "server.log"); }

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
