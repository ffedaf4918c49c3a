// The defaults tool's output, read for the system's backup switch.
#include "Tamberlyn/App/TamberlynAppDelegate.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    tamberlyn::TamberlynAppDelegate::timeMachineBackupsOn(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
