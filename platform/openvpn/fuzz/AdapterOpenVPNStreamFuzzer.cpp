// The adapter's reader of openvpn's management interface: the lines split off the stream, each
// taken apart for the lines the adapter adds and the options the server pushed.

#include "platform/openvpn/BSDNetworkCommands.hpp"
#include "platform/openvpn/fuzz/ManagementStreamChunks.hpp"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    RedirectGateway redirect;
    fuzzing::readStream(data, size, [&](const std::string& line) {
        const auto read = OpenVPNManagementLine::read(line);
        if (!read.log && (!read.addedLines.empty() || !read.pushedOptions.empty())) {
            std::fprintf(stderr, "lines added to a line that is no log line: %s\n", line.c_str());
            std::abort();
        }
        for (const auto& added : read.addedLines) {
            auto again = ManagementLogMessage::parse(added);
            if (!again || again->time != read.log->time || again->flags != read.log->flags) {
                std::fprintf(stderr, "an added line does not read back: %s\n", added.c_str());
                std::abort();
            }
        }
        for (const auto& words : read.pushedOptions) redirect.add(words);
    });
    return 0;
}
