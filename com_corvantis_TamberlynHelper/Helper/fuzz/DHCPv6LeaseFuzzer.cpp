// The environment the DHCPv6 client hands its script, one "name=value" a line, read into a
// reply and the dynamic-store values made of it.

#include "com_corvantis_TamberlynHelper/Helper/DHCPv6Lease.hpp"

using namespace tamberlyn::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> environment;
    for (std::size_t start = 0; start < input.size();) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const auto line = input.substr(start, end - start);
        const auto equals = line.find('=');
        if (equals != std::string_view::npos)
            environment[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
        start = end + 1;
    }
    if (auto lease = DHCPv6Lease::fromClientEnvironment(environment)) {
        (void)lease->reply();
        (void)lease->ipv6State();
    }
    return 0;
}
