// openvpn's output as the adapter reads it: ">LOG:" lines of its management interface and the
// log texts that become the private "tamberlyn_" lines.

#include "platform/openvpn/OpenVPNLogLines.hpp"

#include <cstdio>
#include <cstdlib>

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto message = ManagementLogMessage::parse(text)) {
        auto again = ManagementLogMessage::parse(message->line());
        if (!again || again->time != message->time || again->flags != message->flags || again->text != message->text) {
            std::fprintf(stderr, "log line does not read back: %s\n", message->line().c_str());
            std::abort();
        }
        (void)privateLogTexts(message->text);
    }
    (void)privateLogTexts(text);
    return 0;
}
