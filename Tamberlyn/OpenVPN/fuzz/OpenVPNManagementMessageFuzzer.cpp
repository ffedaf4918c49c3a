// Management lines from arbitrary bytes, one per input line, through the whole dispatch, on
// lockQueue.
#include "FuzzConnection.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto connection = openvpnfuzz::connection();
    const std::string text(reinterpret_cast<const char*>(data), size);
    openvpnfuzz::onLockQueue(connection, [&] {
        std::size_t start = 0;
        while (start <= text.size()) {
            const auto end = text.find('\n', start);
            connection->processManagementMessage(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
            if (end == std::string::npos) break;
            start = end + 1;
        }
        connection->resetConnectionState();
    });
    return 0;
}
