// Options a server pushes ("PUSH_REPLY,opt,opt,..."), merged into a client's configuration.

#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The client's configuration, then a NUL, then the server's reply.
    std::string_view input(reinterpret_cast<const char*>(data), size);
    auto split = input.find('\0');
    std::string client(input.substr(0, split));
    std::string reply = split == std::string_view::npos ? std::string() : std::string(input.substr(split + 1));

    std::string lines;
    for (std::size_t start = 0; start <= reply.size();) {
        auto end = reply.find(',', start);
        if (end == std::string::npos) end = reply.size();
        if (start > 0 || reply.compare(0, end, "PUSH_REPLY") != 0) lines += reply.substr(start, end - start) + "\n";
        start = end + 1;
    }
    auto connection = OpenVPNConfiguration::fromString(client, std::nullopt);
    auto pushed = OpenVPNConfiguration::fromString(lines, std::nullopt);
    connection->addPushedConfiguration(*pushed);
    (void)connection->allTraffic();
    (void)connection->dnsServers();
    (void)connection->dnsDomains();
    (void)connection->dnsMode();
    (void)connection->winsServers();
    (void)connection->proxyServers();
    (void)connection->servers();
    (void)connection->generateRawConfigurationData();
    return 0;
}
