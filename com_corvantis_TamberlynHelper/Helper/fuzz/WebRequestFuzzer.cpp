// What the web-request child prints, as the helper checks it, and the same bytes as the child's
// environment (one NAME=value a line), as the child reads it.

#include "com_corvantis_TamberlynHelper/Helper/WebRequest.hpp"

#include <string_view>

using namespace tamberlyn::helper;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    (void)webResponseFromChildOutput(std::span(data, size));
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> environment;
    for (std::size_t start = 0; start < input.size();) {
        auto end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const auto line = input.substr(start, end - start);
        const auto equals = line.find('=');
        if (equals != std::string_view::npos)
            environment.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
        start = end + 1;
    }
    (void)readWebRequestInput(environment, "example.test");
    return 0;
}
