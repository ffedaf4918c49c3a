#pragma once

// The shims' argument lists from fuzzer bytes: one argument per line.

#include <cstdint>
#include <string>
#include <vector>

namespace platform::fuzzing {

inline std::vector<std::string> argumentLines(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            arguments.emplace_back();
        else
            arguments.back().push_back(static_cast<char>(data[i]));
    }
    return arguments;
}

} // namespace platform::fuzzing
