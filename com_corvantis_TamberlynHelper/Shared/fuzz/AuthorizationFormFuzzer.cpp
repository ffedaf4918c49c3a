// The external form arrives in a command from any client; any text gives an object or nothing.
#include "com_corvantis_TamberlynHelper/Shared/TamberlynAuthorization.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)tamberlyn::helper::TamberlynAuthorization::fromExternalForm(
        std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
