// Request lines of the control socket: any bytes give a request or nothing, and a request's
// text never carries a line end.
#include "Tamberlyn/App/ControlSocket.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    if (auto message = tamberlyn::parseControlMessage(line)) {
        if (message->argument.find('\n') != std::string::npos) std::abort();
        if (message->text.find('\n') != std::string::npos) std::abort();
        if (message->argument.size() > tamberlyn::maximumControlLine) std::abort();
    }
    return 0;
}
