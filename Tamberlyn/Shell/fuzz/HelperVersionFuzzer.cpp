// "CFBundleVersion" comes from a signature's information; any text gives a number or -1.
#include "Tamberlyn/Shell/BlessTamberlynHelper.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)tamberlyn::BlessTamberlynHelper::parseHelperVersion(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
