// openvpn's output as the adapter reads it: ">LOG:" lines of its management interface, the
// log texts that become the private "tamberlyn_" lines, and output lines about its copy of the
// configuration, told about the handed file (the input's first line is the handed text).

#include "platform/openvpn/OpenVPNLogLines.hpp"

#include <algorithm>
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

    const auto cut = text.find('\n');
    const std::string_view original = cut == std::string_view::npos ? text : text.substr(0, cut);
    const auto lines = originalLineNumbers(original, text);
    std::size_t previous = 0;
    for (std::size_t number : lines) {
        if (number <= previous) std::abort();  // in order, each a line of the original
        previous = number;
    }
    // The copy's name goes; nothing else of the line changes but its line numbers.
    const std::string told = namingHandedConfiguration(std::string(text), "/p/openvpn.conf", "config.conf", lines);
    if (std::count(told.begin(), told.end(), '\n') != std::count(text.begin(), text.end(), '\n')) std::abort();
    if (text.find("/p/openvpn.conf") == std::string_view::npos && told != text) std::abort();
    return 0;
}
