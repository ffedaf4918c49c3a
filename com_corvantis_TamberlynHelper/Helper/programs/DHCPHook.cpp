// tamberlyn-dhcp-hook: the script of the helper's DHCP clients. busybox udhcpc (-s) runs it
// with the event as its argument, dhcpcd (-c) with the event in "reason"; the lease is in the
// environment.
#include "com_corvantis_TamberlynHelper/Helper/DHCPHook.hpp"

#include <cstdio>
#include <map>
#include <string>

extern char** environ;

int main(int argc, char** argv)
{
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    const auto reason = environment.find("reason");
    if (argc > 2 || (argc == 1 && reason == environment.end())) {
        std::fprintf(stderr, "usage: tamberlyn-dhcp-hook deconfig|bound|renew|leasefail|nak\n");
        return 2;
    }
    auto actions = tamberlyn::helper::systemDHCPHookActions();
    actions.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    if (argc == 1) return tamberlyn::helper::runDHCPv6Hook(reason->second, environment, actions);
    return tamberlyn::helper::runDHCPHook(argv[1], environment, actions);
}
