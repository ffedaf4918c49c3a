// Service units are read from disk; any text gives words or nothing.
#include "platform/launch/ServiceManagement.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)platform::execStartArguments(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
