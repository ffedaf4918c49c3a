// A response head from the tunnel: a status line, then the header block after the first CR LF.
#include "helper-networking/Tunnel/KRVirtualHTTPSession.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t end = text.find("\r\n");
    const std::string status = end == std::string::npos ? text : text.substr(0, end + 2);
    const std::string headers = end == std::string::npos ? std::string() : text.substr(end + 2);
    static const kr::KRVirtualHTTPSession session(*platform::URL::parse("http://10.8.0.1/"));
    if (auto response = session.parseStatus(status, headers)) (void)response->expectedContentLength();
    kr::KRVirtualHTTPSession::parseHeaders(text);
    return 0;
}
