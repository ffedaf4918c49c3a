#pragma once

// A management stream from fuzzer bytes, split into the chunks reads would give: the first byte
// says how long each chunk is, so that lines come apart at every place.

#include "platform/openvpn/ManagementLines.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fuzzing {

template <class EachLine>
void readStream(const std::uint8_t* data, std::size_t size, EachLine&& eachLine)
{
    if (size == 0) return;
    const std::size_t chunk = 1 + data[0] % 97;
    std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string buffer;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        buffer.append(stream.substr(at, chunk));
        std::vector<std::string> lines;
        takeManagementLines(buffer, lines);
        for (const auto& line : lines) {
            if (line.find('\n') != std::string::npos) {
                std::fprintf(stderr, "a line holds a line end\n");
                std::abort();
            }
            eachLine(line);
        }
        if (buffer.find('\n') != std::string::npos) {
            std::fprintf(stderr, "a complete line stayed in the buffer\n");
            std::abort();
        }
    }
}

} // namespace platform::fuzzing
