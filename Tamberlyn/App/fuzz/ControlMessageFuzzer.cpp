// Request lines of the control socket: any bytes give a request or nothing; a request's text
// never carries a line end, except an escaped item, which comes back whole through its escape.
#include "Tamberlyn/App/ControlSocket.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (auto message = tamberlyn::parseControlMessage(line)) {
        if (message->kind == tamberlyn::ControlMessage::Kind::open) {
            if (message->argument.find('\0') != std::string::npos) std::abort();
            if (tamberlyn::unescapedItem(tamberlyn::escapedItem(message->argument)) != message->argument) std::abort();
        } else if (message->argument.find('\n') != std::string::npos) {
            std::abort();
        }
        if (message->text.find('\n') != std::string::npos) std::abort();
        if (message->argument.size() > tamberlyn::maximumControlLine) std::abort();
        // Window input: whole points, absolute files.
        if (message->points.size() % 2 != 0) std::abort();
        // A field's place is a small count.
        if (message->kind == tamberlyn::ControlMessage::Kind::type && (message->number < 0 || message->number > 1001))
            std::abort();
        // A pop-up choice names its window and an item, the window's title without a tab.
        if (message->kind == tamberlyn::ControlMessage::Kind::popUp &&
            (message->argument.empty() || message->text.empty() || message->argument.find('\t') != std::string::npos))
            std::abort();
        for (const auto& path : message->paths)
            if (path.empty() || path.front() != '/' || path.find('\t') != std::string::npos) std::abort();
    }
    return 0;
}
