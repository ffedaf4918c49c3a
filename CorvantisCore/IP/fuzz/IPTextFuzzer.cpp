// Address, network, route and host text from configurations, pushed options and the helper's
// stored routes. The first byte picks the reader; what a reader accepts prints and reads back.

#include "CorvantisCore/IP/DecodingError.hpp"
#include "CorvantisCore/IP/IPAddress.hpp"
#include "CorvantisCore/IP/IPHost.hpp"
#include "CorvantisCore/IP/IPNetwork.hpp"
#include "CorvantisCore/IP/IPRoute.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

using namespace corvantis;

namespace {

void check(bool ok, const char* what, std::string_view text)
{
    if (ok) return;
    std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(text.size()), text.data());
    std::abort();
}

void address(std::string_view text)
{
    for (auto family : {std::optional<IPAddress::Family>(), std::optional(IPAddress::Family::IPv4),
                        std::optional(IPAddress::Family::IPv6)}) {
        auto a = IPAddress::fromString(text, family);
        if (!a) continue;
        auto printed = a->addressWithScope();
        auto again = IPAddress::fromString(printed, a->family());
        check(again && *again == *a, "address does not read back", printed);
        sockaddr_storage storage{};
        a->toSockAddr(storage, 1194);
        auto fromSock = IPAddress::fromSockAddr(&storage);
        check(fromSock && fromSock->addr().size() == a->addr().size(), "socket address differs", printed);
        (void)a->linkLocalInterfaceName();
        (void)a->isLinkLocal();
    }
    auto withPort = IPAddress::parse(text);
    if (withPort.port) check(*withPort.port >= 0 && *withPort.port <= 65535, "port out of range", text);
}

void network(std::string_view text)
{
    auto n = IPNetwork::fromStringWithMask(text);
    if (!n) return;
    auto printed = n->addressAndMask();
    auto again = IPNetwork::fromStringWithMask(printed);
    check(again && *again == *n, "network does not read back", printed);
    auto shortForm = IPNetwork::fromStringWithMask(n->shortAddressAndMask());
    check(shortForm && *shortForm == *n, "short network form does not read back", printed);
    (void)n->networkContains(n->ipAddress());
    (void)n->maskAsInt32();
}

void route(std::string_view text)
{
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) return;
    try {
        IPRoute r = IPRoute::decode(json);
        IPRoute again = IPRoute::decode(r.encode());
        check(again == r, "route does not read back", r.description());
    } catch (const DecodingError&) {
    } catch (const IPRouteError&) {
    }
    try {
        (void)IPNetwork::decode(json);
        (void)IPAddress::decode(json);
    } catch (const DecodingError&) {
    }
}

void host(std::string_view text)
{
    if (auto h = IPHost::make(text)) {
        (void)h->friendlyDomain();
        check(h->safeDomain().find_first_of("\r\n\t ") == std::string::npos, "host text holds a blank", h->safeDomain());
    }
    if (auto withPort = IPHost::parse(text); withPort && withPort->port)
        check(*withPort->port >= 0 && *withPort->port <= 65535, "port out of range", text);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
    case 0: address(text); break;
    case 1: network(text); break;
    case 2: route(text); break;
    default: host(text); break;
    }
    return 0;
}
