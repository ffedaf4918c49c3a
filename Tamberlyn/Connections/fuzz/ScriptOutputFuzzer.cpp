// A before-connect script's output: any bytes either stop the attempt or go on, and only a
// keyword with enough words fills the prefilled credentials.
#include "CorvantisCore/Configuration/OpenVPNConfiguration.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const auto manager = tamberlyn::VPNConnectionManager::create(tamberlyn::VPNConnectionManager::Makers{});
    static const auto connection = std::make_shared<tamberlyn::VPNGUIConnection>(
        "fuzz", std::make_shared<corvantis::OpenVPNConfiguration>(), std::weak_ptr<tamberlyn::VPNGUIConnectionDelegate>());
    connection->prefilledUsername.reset();
    connection->prefilledPassword.reset();
    connection->prefilledChallenge.reset();
    const std::string output(reinterpret_cast<const char*>(data), size);
    const bool goesOn = manager->processScriptOutput(output, "preconnectscript", connection);
    const bool filled = connection->prefilledUsername || connection->prefilledPassword || connection->prefilledChallenge;
    if (!goesOn && filled) std::abort();
    if (connection->prefilledPassword && !connection->prefilledUsername) std::abort();
    if (!manager->processScriptOutput(output, "connectedscript", connection)) std::abort();
    return 0;
}
