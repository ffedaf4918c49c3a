// Helper pushes from arbitrary bytes: the first line is the command, the rest its content as
// JSON (anything that is not a JSON object gives an empty content).
#include "FuzzConnection.hpp"

#include "platform/foundation/PropertyListJSON.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto connection = openvpnfuzz::connection();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto newline = text.find('\n');
    const std::string command = text.substr(0, newline);
    corvantis::IPCDictionary content;
    if (newline != std::string::npos) {
        try {
            const std::string body = text.substr(newline + 1);
            auto parsed = platform::propertyListFromJSONData(
                std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            if (const auto* dictionary = parsed.asDictionary()) content = *dictionary;
        } catch (...) {
        }
    }
    if (connection->validateCommand(command, content)) connection->processHelperMessage(command, content);
    connection->resetConnectionState();
    return 0;
}
