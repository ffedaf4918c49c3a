// The resolver file, which other programs rewrite at any time, as the DNS task reads it to put
// the VPN's servers in place of the loopback proxy: every proxy line is replaced, and nothing
// else of the text changes.

#include "CorvantisCore/IP/IPAddress.hpp"
#include "com_corvantis_TamberlynHelper/Helper/DNSProxyTask.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const std::vector<corvantis::IPAddress> servers{*corvantis::IPAddress::fromString("10.8.0.1"),
                                                           *corvantis::IPAddress::fromString("fd00::53")};
    constexpr std::string_view needle = "nameserver 127.0.0.1";
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto rewritten = tamberlyn::helper::DNSProxyTask::resolverTextWithServers(text, servers);
    if (rewritten.has_value() != (text.find(needle) != std::string_view::npos)) __builtin_trap();
    if (rewritten && rewritten->find(needle) != std::string::npos) __builtin_trap();
    return 0;
}
