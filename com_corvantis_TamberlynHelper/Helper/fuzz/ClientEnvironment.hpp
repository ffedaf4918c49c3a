// Fuzz input read as a child's environment, one "name=value" a line (a DHCP client's script,
// the web-request child); a name given twice keeps its first value, as getenv finds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

inline std::map<std::string, std::string> clientEnvironmentFromInput(const std::uint8_t* data, std::size_t size) {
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
    return environment;
}
