// The Access Server's echo entries from arbitrary bytes: each line is one entry's text.
#include "FuzzConnection.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto connection = openvpnfuzz::connection();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> entries;
    std::size_t start = 0;
    // The bound includes text.size(): "a\n" gives "a" and an empty entry, and empty input gives
    // one empty entry.
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        // The running count is the key ("0", "1", ...), so equal lines stay separate entries.
        entries[std::to_string(entries.size())] = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    connection->openvpnASEchoPullData = std::move(entries);
    connection->processAccessServerEchoData();
    // All inputs of a run share one static connection.
    connection->resetConnectionState();
    return 0;
}
