#pragma once

// A management stream from fuzzer bytes, split into the chunks reads would give: the first byte
// says how long each chunk is, so that lines come apart at every place, and the second how long
// a line may grow, so that over-long lines are dropped too. A stream none of whose lines was
// dropped comes out as it went in.

#include "platform/openvpn/ManagementLines.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fuzzing {

[[noreturn]] inline void streamFault(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

template <class EachLine>
void readStream(const std::uint8_t* data, std::size_t size, EachLine&& eachLine)
{
    if (size < 2) return;
    const std::size_t chunk = 1 + data[0] % 97;
    const std::size_t longest = 8 + data[1] * 4;
    std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
    ManagementLineReader reader(longest);
    std::string read;
    bool dropped = false;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        std::vector<std::string> lines;
        dropped |= !reader.add(stream.substr(at, chunk), lines);
        if (reader.restSize() > longest) streamFault("the unfinished line outgrew its bound");
        for (const auto& line : lines) {
            if (line.find('\n') != std::string::npos) streamFault("a line holds a line end");
            read += line + "\n";
            eachLine(line);
        }
    }
    read += reader.takeRest();
    if (dropped) return;
    std::string expected;
    for (std::size_t i = 0; i < stream.size(); ++i)
        if (!(stream[i] == '\r' && i + 1 < stream.size() && stream[i + 1] == '\n')) expected += stream[i];
    if (read != expected) streamFault("the lines read are not the stream");
}

} // namespace platform::fuzzing
