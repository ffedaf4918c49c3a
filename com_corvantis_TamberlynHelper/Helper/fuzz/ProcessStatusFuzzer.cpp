// /proc/<pid>/status as the leftover clean-up reads it: whatever any process's status shows
// (its name is the process's own choice) gives a parent and a user, or nothing.

#include "com_corvantis_TamberlynHelper/Helper/LeftoverProcesses.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto status = tamberlyn::helper::parseProcessStatus(text);
    if (status && text.find("Uid:") == std::string_view::npos) __builtin_trap();
    return 0;
}
