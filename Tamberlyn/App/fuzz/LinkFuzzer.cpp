// Links as another program hands them: any bytes give a command or nothing, and a linked
// connection's parameters give a configuration or nothing.
#include "Tamberlyn/App/LinkHandler.hpp"
#include "Tamberlyn/Connections/VPNConnectionManager.hpp"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text = "tamberlyn://" + std::string(reinterpret_cast<const char*>(data), size);
    (void)tamberlyn::linkComponents(text);
    (void)tamberlyn::linkForLog(text);
    tamberlyn::LinkContext context;
    context.allowURLControl = true;
    context.signedLinks = true;
    context.publicKeyFile = "/nonexistent/uri_verify.pem";
    (void)tamberlyn::readLink(text, context);
    // The parts as a linked connection's parameters.
    if (auto parts = tamberlyn::linkComponents(text)) (void)tamberlyn::VPNConnectionManager::linkedConfiguration(*parts);
    return 0;
}
