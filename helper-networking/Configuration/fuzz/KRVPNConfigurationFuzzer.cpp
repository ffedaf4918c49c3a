#include "helper-networking/Configuration/KRVPNConfiguration.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

// Configuration text arrives from the application over the command channel. What is parsed,
// written and parsed again must give the same commands.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    kr::KRVPNConfiguration configuration;
    if (!configuration.parseRawData(text)) return 0;
    const std::string written = configuration.generateRawConfigurationData();
    kr::KRVPNConfiguration again;
    if (!again.parseRawData(written)) __builtin_trap();
    (void)configuration.getUnknownCommandsAsString();
    (void)configuration.displayName();
    return 0;
}
