// "LOG" messages from arbitrary bytes: each line is cut at its commas into the message's
// pieces; every log pattern also runs over the line.
#include "FuzzConnection.hpp"
#include "Tamberlyn/OpenVPN/OpenVPNLogPatterns.hpp"
#include "Tamberlyn/OpenVPN/internal/TextPieces.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace tamberlyn;
    auto connection = openvpnfuzz::connection();
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::size_t start = 0;
    // After a final line feed start equals text.size(), which find and substr still accept, so the
    // loop ends with one empty line.
    while (start <= text.size()) {
        const auto end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The match results are dropped; calling the patterns here runs them on the line whatever
        // processLogMessage does with it.
        for (const LogPattern* pattern :
             {&echoRegex(), &timestampRegex(), &tcpConnectionEstablishedRegex(), &peerConnectionInitiatedRegex(),
              &tunDeviceOpenedRegex(), &authTokenRegex(), &crv1ChallengeRegex(), &ifconfigInet6Regex(),
              &unrecognizedOptionRegex(), &weakCADigestRegex(), &unsupportedTLSProtocolRegex(),
              &connectionResetPushedRegex(), &failedToNegotiateCipherRegex(), &negotiatedCipherNotAllowedRegex(),
              &tcpLocalIPRegex(), &netAddrV6AddRegex()})
            pattern->firstMatch(line);
        // The line "a,,b" arrives as "a", "" and "b"; an empty line arrives as one empty piece, so
        // the message is never an empty vector.
        connection->processLogMessage(detail::splitAll(line, ','));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The static connection also serves the next input, so it is reset after the last line.
    connection->resetConnectionState();
    return 0;
}
