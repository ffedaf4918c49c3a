// The adapter's reader of the helper's connection: the lines split off the stream, each taken
// as a control response, one of the adapter's own commands, or a line for openvpn.

#include "platform/openvpn/fuzz/ManagementStreamChunks.hpp"

#include <cctype>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzzing::readStream(data, size, [](const std::string& line) {
        const auto read = HelperLine::read(line);
        const bool forOpenVPN = read.kind == HelperLine::Kind::ForOpenVPN;
        const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
        if (forOpenVPN && (read.text.empty() || blank(read.text.front()) || blank(read.text.back()))) {
            std::fprintf(stderr, "a line for openvpn is not trimmed: [%s]\n", read.text.c_str());
            std::abort();
        }
        if (!forOpenVPN && (read.log || read.state)) {
            std::fprintf(stderr, "a switch on a line that does not go to openvpn: %s\n", line.c_str());
            std::abort();
        }
    });
    return 0;
}
