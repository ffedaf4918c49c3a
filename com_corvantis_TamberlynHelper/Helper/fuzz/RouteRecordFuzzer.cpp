// The route records are read back by root at the end of a task and at start-up.
#include "com_corvantis_TamberlynHelper/Helper/RouteRecord.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    (void)tamberlyn::helper::RouteRecord::parse(std::span(data, size));
    return 0;
}
