// The OpenVPN task's reading of the program's management stream: which lines may be control
// requests, with the application's commands (lines that begin with "<") asking for block
// replies in between. Lines that may be requests are read as requests.

#include "com_corvantis_TamberlynHelper/Helper/ManagementStream.hpp"
#include "com_corvantis_TamberlynHelper/Helper/OpenVPNControlRequest.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

using namespace tamberlyn::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    ManagementStream stream;
    // The socket gives whole lines only, each with its line end.
    for (std::size_t start = 0, end; (end = input.find('\n', start)) != std::string_view::npos; start = end + 1) {
        const std::string raw(input.substr(start, end - start + 1));
        if (raw[0] == '<') {
            stream.applicationWrote(raw.substr(1));
            continue;
        }
        const auto line = ManagementStream::lineAsRead(raw);
        if (!line) continue;
        const bool requestForm = stream.mayBeRequest(*line);
        if (stream.expectedReplies() < 0 || (requestForm && line->leadingBlank) || line->text.empty()) {
            std::fprintf(stderr, "stream state gone wrong at: %s\n", raw.c_str());
            std::abort();
        }
        if (requestForm) (void)OpenVPNControlRequest::parse(line->text);
    }
    return 0;
}
