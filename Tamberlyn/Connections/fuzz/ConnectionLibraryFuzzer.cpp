// A library entry's config.conf: any bytes give a configuration or nothing, never a crash.
#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    auto configuration = tamberlyn::VPNConnectionManager::libraryConfiguration(bytes, "/nonexistent/1/config.conf");
    if (configuration) {
        // What loading and starting read of it.
        (void)configuration->displayName();
        (void)configuration->getFirstParameterOfMetaCommand("startonopen");
        (void)configuration->getFirstParameterOfMetaCommand("autoreconnect");
    }
    return 0;
}
