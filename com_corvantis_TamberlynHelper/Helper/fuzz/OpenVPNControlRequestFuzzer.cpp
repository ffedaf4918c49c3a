// Lines from the OpenVPN program's management socket, read as the OpenVPN task reads control
// requests (one line a request), with the device name of a tunnel request taken apart.

#include "CorvantisCore/IP/NetworkInterface.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNControlRequest.hpp"

using namespace tamberlyn::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    for (std::size_t start = 0; start < input.size();) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        auto request = OpenVPNControlRequest::parse(std::string(input.substr(start, end - start)));
        if (request && request->kind == OpenVPNControlRequest::Kind::openTunnel) {
            auto components = corvantis::NetworkInterface::splitName(request->deviceName);
            (void)corvantis::NetworkInterface::osiLayerForName(components ? components->type : request->deviceName);
        }
        start = end + 1;
    }
    return 0;
}
