// A redirect's Location field, resolved against the URL that was fetched, then fetchable or not.
#include "helper-networking/Tunnel/KRVirtualHTTPSession.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string location(reinterpret_cast<const char*>(data), size);
    static const auto base = *platform::URL::parse("https://web.test:8443/dir/page?q=1");
    const auto next = base.resolved(location);
    if (!next) return 0;
    kr::KRVirtualHTTPSession session(*next);
    (void)session.requestText();
    return 0;
}
